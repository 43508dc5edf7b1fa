/*
 * Implements the helpers shared by the benchmarks. CommandLine parses the arguments once into a
 * name-to-value map that its getters read. RunSampled and HighWaterKib together measure a spawned
 * program's peak memory by polling /proc while it runs. StartServerChild forks a server process
 * that sends its port back through one pipe and keeps serving until the parent closes the write
 * end of a second pipe.
 */
#include "bench/support/bench_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/http/test_http_server.h"

extern char** environ;

namespace bench {

CommandLine::CommandLine(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    // The next argument is taken as the value unless it begins with "--". For example, "--rounds 3
    // --dir" gives rounds "3" and dir "". A later repeat of a name overwrites the earlier value.
    const bool has_value = i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0;
    values_[name] = has_value ? argv[++i] : "";
  }
}

bool CommandLine::Has(const std::string& name) const { return values_.count(name) != 0; }

std::int64_t CommandLine::Number(const std::string& name, std::int64_t fallback) const {
  const auto found = values_.find(name);
  // A switch given without a value reads as 0, not as the fallback.
  return found == values_.end() ? fallback : std::atoll(found->second.c_str());
}

int CommandLine::Count(const std::string& name, int fallback) const {
  const auto found = values_.find(name);
  return found == values_.end() ? fallback : std::atoi(found->second.c_str());
}

std::string CommandLine::Folder() const {
  const auto found = values_.find("--dir");
  return found == values_.end() ? ScratchFolder() : found->second;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // For an even count this picks the upper middle: {1,2,3,4} gives index 2, which is 3.
  return values[values.size() / 2];
}

std::string ScratchFolder() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

std::string CommandLine::MakeRunFolder(const std::string& name) const {
  // The process id keeps concurrent runs apart.
  const std::string folder = Folder() + "/" + name + "-" + std::to_string(getpid());
  std::filesystem::create_directories(folder);
  return folder;
}

bool WritePatternFile(const std::string& path, std::int64_t mib) {
  // The "e" mode opens the file with O_CLOEXEC under glibc.
  std::FILE* file = std::fopen(path.c_str(), "wbe");
  if (!file) return false;
  std::vector<unsigned char> block(1 << 20);
  bool ok = true;
  for (std::int64_t i = 0; i < mib && ok; ++i) {
    // Byte j of MiB i is (i*131 + j*7) & 0xff; for i=1, j=2 that is 145.
    for (std::size_t j = 0; j < block.size(); ++j) block[j] = static_cast<unsigned char>((i * 131 + j * 7) & 0xff);
    ok = std::fwrite(block.data(), 1, block.size(), file) == block.size();
  }
  return std::fclose(file) == 0 && ok;
}

long HighWaterKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line reads like "VmHWM:   1234 kB"; atol skips the spaces and stops at " kB".
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

Run RunSampled(const std::vector<std::string>& argv) {
  Run run;
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  // An empty argv or a failed spawn returns ok false with 0 seconds.
  if (argv.empty() || posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return run;
  int status = 0;
  for (;;) {
    // WNOHANG polling lets /proc be sampled between checks. Once the child is reaped its /proc
    // entry is gone, so the last sample is taken up to 2 ms before it exits.
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) break;
    if (ended < 0) return run;
    run.peakKib = std::max(run.peakKib, HighWaterKib(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A child killed by a signal counts as failed.
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

int StartServerChild(const std::function<void(testhttp::Server&)>& script, pid_t& child, int& keep_alive) {
  int port_pipe[2], life_pipe[2];
  if (pipe2(port_pipe, O_CLOEXEC) != 0 || pipe2(life_pipe, O_CLOEXEC) != 0) return 0;
  child = fork();
  if (child < 0) return 0;
  // The server lives in an inner scope so its destructor runs before _exit, which skips the
  // destructors of statics.
  if (child == 0) {
    close(port_pipe[0]);
    close(life_pipe[1]);
    {
      testhttp::Server server;
      script(server);
      const int port = server.Port();
      if (write(port_pipe[1], &port, sizeof port) != sizeof port) _exit(1);
      char byte;
      // Blocks until every write end of the pipe is closed, whether by the parent or by its exit.
      while (read(life_pipe[0], &byte, 1) > 0) {
      }
    }
    _exit(0);
  }
  close(port_pipe[1]);
  close(life_pipe[0]);
  keep_alive = life_pipe[1];
  int port = 0;
  // A short read, for example when the child exits before writing, returns port 0.
  if (read(port_pipe[0], &port, sizeof port) != sizeof port) port = 0;
  close(port_pipe[0]);
  return port;
}

}  // namespace bench
