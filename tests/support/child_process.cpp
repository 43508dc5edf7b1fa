#include "tests/support/child_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/test_env.h"

extern char** environ;

namespace testsupport {

pid_t Spawn(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  return posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) == 0 ? pid : -1;
}

std::vector<std::string> StandinRecordLines(const std::string& record_file) {
  std::vector<std::string> lines;
  const std::string text = ReadFile(record_file);
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    lines.push_back(line.substr(line.find(' ') + 1));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int KillChildrenNamed(const std::string& name) {
  int killed = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid_text = entry.path().filename().string();
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat_file(entry.path() / "stat");
    std::string stat_line;
    std::getline(stat_file, stat_line);
    // "pid (comm) state ppid ...": comm may hold blanks, so read from the last ")".
    const std::size_t close = stat_line.rfind(')');
    const std::size_t open = stat_line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::istringstream rest(stat_line.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != getpid() || stat_line.substr(open + 1, close - open - 1) != name) continue;
    if (kill(static_cast<pid_t>(std::stol(pid_text)), SIGKILL) == 0) ++killed;
  }
  return killed;
}

AdoptOrphans::AdoptOrphans() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

AdoptOrphans::~AdoptOrphans() { prctl(PR_SET_CHILD_SUBREAPER, 0); }

bool AdoptOrphans::WaitUntilAllEnded(std::chrono::milliseconds timeout) const {
  return WaitFor([] { return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }, timeout);
}

bool ExitedWithZero(const std::optional<int>& status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

bool KilledBySigkill(const std::optional<int>& status) {
  return status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL;
}

}  // namespace testsupport
