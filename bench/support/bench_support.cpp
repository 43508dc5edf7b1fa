#include "bench/support/bench_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "tests/support/http/test_http_server.h"

namespace bench {

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string ScratchFolder() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

long HighWaterKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

int StartServerChild(const std::function<void(testhttp::Server&)>& script, pid_t& child, int& keep_alive) {
  int port_pipe[2], life_pipe[2];
  if (pipe2(port_pipe, O_CLOEXEC) != 0 || pipe2(life_pipe, O_CLOEXEC) != 0) return 0;
  child = fork();
  if (child < 0) return 0;
  if (child == 0) {
    close(port_pipe[0]);
    close(life_pipe[1]);
    {
      testhttp::Server server;
      script(server);
      const int port = server.Port();
      if (write(port_pipe[1], &port, sizeof port) != sizeof port) _exit(1);
      char byte;
      while (read(life_pipe[0], &byte, 1) > 0) {
      }
    }
    _exit(0);
  }
  close(port_pipe[1]);
  close(life_pipe[0]);
  keep_alive = life_pipe[1];
  int port = 0;
  if (read(port_pipe[0], &port, sizeof port) != sizeof port) port = 0;
  close(port_pipe[0]);
  return port;
}

}  // namespace bench
