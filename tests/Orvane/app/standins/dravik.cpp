// Stand-in for the map-markup tool "dravik": records its start in the file named by
// ORVANE_STANDIN_RECORD ("<ns> dravik start <arguments...>") and waits to be ended.

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  std::string line = "dravik start";
  for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
  if (const char* path = std::getenv("ORVANE_STANDIN_RECORD")) {
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    line = std::to_string(static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec) + " " + line + "\n";
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (write(fd, line.data(), line.size()) < 0) {
        // nothing else to do in a stand-in
      }
      close(fd);
    }
  }
  for (;;) pause();
}
