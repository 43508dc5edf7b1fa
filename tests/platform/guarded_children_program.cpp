// A program that starts its children through platform/spawn.h as the main program does, in
// a world a test sets up first, so a test can watch them from outside: kill the program,
// take a system call away, close its standard descriptors, leave it no room for threads.
//
//   guarded_children_program <road> <folder>
//
// Roads RunAndWait, RunAndWaitDiscardingOutput, StartProcess: starts one child in folder
// that writes its process id to "pid", waits for "ended", then creates "alive" and sleeps;
// the program writes "ended" once the thread that asked for the child is gone (StartProcess:
// a thread that ends; the others block their thread until the child ends), then waits to
// be killed. Other roads write what they saw to folder's "report" and exit 0.

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <sstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/spawn.h"

namespace {

std::string folder;

void Report(const std::string& text) { std::ofstream(folder + "report") << text; }

std::string RunCollecting(const std::vector<std::string>& argv, int& result) {
  std::string output;
  result = platform::RunAndWait(argv, folder, [&output](std::string_view block) { output.append(block); });
  return output;
}

// True once the thread with this id has left the process: the kernel has sent the
// parent-death signals its children asked for by then.
bool WaitUntilThreadGone(pid_t thread_id) {
  const std::string task = "/proc/self/task/" + std::to_string(thread_id);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  struct stat st;
  while (stat(task.c_str(), &st) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

int StartChildAndWaitToBeKilled(const std::string& road) {
  const std::vector<std::string> child = {
      "/bin/sh", "-c", "echo $$ > pid; while [ ! -e ended ]; do sleep 0.05; done; : > alive; exec sleep 60"};
  const auto ended = [] { std::ofstream(folder + "ended").flush(); };
  if (road == "StartProcess") {
    pid_t pid = -1;
    pid_t starter = 0;
    std::thread([&] {
      starter = static_cast<pid_t>(gettid());
      pid = platform::StartProcess(child, folder);
    }).join();
    if (pid <= 0 || !WaitUntilThreadGone(starter)) return 2;
    ended();
    platform::WaitForExit(pid);
    return 0;
  }
  ended();
  std::thread([&] {
    if (road == "RunAndWait") platform::RunAndWait(child, folder, nullptr);
    if (road == "RunAndWaitDiscardingOutput") platform::RunAndWaitDiscardingOutput(child, folder);
  }).join();
  return 0;
}

// Makes close_range fail with ENOSYS for this process and its children, as on a kernel
// before Linux 5.9. True when it does.
bool TakeCloseRangeAway() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
    return false;
  return close_range(1000, 1000, 0) != 0 && errno == ENOSYS;
}

// Two descriptors without close-on-exec (as a library or our own parent may leave them),
// one at the top of the descriptor limit; what the child still holds of them.
int LeakWithoutCloseRange() {
  if (!TakeCloseRangeAway()) {
    Report("close_range could not be taken away");
    return 0;
  }
  const int top = static_cast<int>(sysconf(_SC_OPEN_MAX)) - 1;
  const int null_fd = open("/dev/null", O_RDONLY);
  if (dup2(null_fd, 50) != 50 || dup2(null_fd, top) != top) {
    Report("no descriptors to leak");
    return 0;
  }
  int result = 0;
  const std::string held = RunCollecting(
      {"/bin/sh", "-c", "for fd in \"$@\"; do [ -e /proc/$$/fd/$fd ] && echo held $fd; done; exit 0", "sh", "50",
       std::to_string(top)},
      result);
  Report(held + "result " + std::to_string(result));
  return 0;
}

// Every standard descriptor closed, so the ones the start makes take their numbers.
int StartWithoutStandardDescriptors() {
  close(STDIN_FILENO);
  close(STDOUT_FILENO);
  close(STDERR_FILENO);
  int result = 0;
  const std::string output = RunCollecting({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, result);
  const pid_t missing = platform::StartProcess({"/nonexistent/program"}, "");
  Report(output + "result " + std::to_string(result) + "\nmissing " + std::to_string(missing));
  return 0;
}

// Lets the address space grow by about 1 MiB only, too little for a thread's stack (as
// testsupport::NoRoomForThreads does in the tests' own processes); restores the limit
// when it goes.
class NoRoomForThreads {
 public:
  NoRoomForThreads() {
    getrlimit(RLIMIT_AS, &old_);
    std::istringstream status(ReadStatus());
    long long size_kib = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmSize:", 0) == 0) size_kib = std::stoll(line.substr(7));
    }
    rlimit tight = old_;
    tight.rlim_cur = static_cast<rlim_t>(size_kib) * 1024 + (1 << 20);
    if (setrlimit(RLIMIT_AS, &tight) != 0) std::abort();
  }
  ~NoRoomForThreads() { setrlimit(RLIMIT_AS, &old_); }
  NoRoomForThreads(const NoRoomForThreads&) = delete;
  NoRoomForThreads& operator=(const NoRoomForThreads&) = delete;

 private:
  static std::string ReadStatus() {
    std::ostringstream text;
    text << std::ifstream("/proc/self/status").rdbuf();
    return text.str();
  }
  rlimit old_{};
};

// The first start finds no room for the spawner thread; a later one has room again.
int StartWithoutRoomForThreads() {
  int without_room = 0;
  {
    NoRoomForThreads no_room;
    without_room = platform::RunAndWaitDiscardingOutput({"/bin/sh", "-c", "exit 3"}, "");
  }
  const int with_room = platform::RunAndWaitDiscardingOutput({"/bin/sh", "-c", "exit 3"}, "");
  Report("without room " + std::to_string(without_room) + "\nwith room " + std::to_string(with_room));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string road = argv[1];
  folder = argv[2];
  const std::map<std::string, std::function<int()>> roads = {
      {"LeakWithoutCloseRange", LeakWithoutCloseRange},
      {"StartWithoutStandardDescriptors", StartWithoutStandardDescriptors},
      {"StartWithoutRoomForThreads", StartWithoutRoomForThreads},
  };
  const auto found = roads.find(road);
  return found != roads.end() ? found->second() : StartChildAndWaitToBeKilled(road);
}
