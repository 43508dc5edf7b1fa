// Stand-in for programs that are started and ended by name (the main program, the updater,
// a downloaded installer): appends "<ns> <own file name> start <arguments...>" to the file named by
// ORVANE_STANDIN_RECORD and waits to be ended.

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  std::string name = argv[0];
  name = name.substr(name.rfind('/') + 1);
  std::string line = name + " start";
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
