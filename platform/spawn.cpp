#include "platform/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/child_ends.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace platform {
namespace {

// What a guarded child gets besides its arguments, prepared by the parent: the child
// itself only makes system calls (it shares our memory until it has exec'd).
struct ChildSetup {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* working_folder = nullptr;  // null: ours
  int input_fd = -1;                     // becomes standard input; -1: ours
  int output_fd = -1;                    // becomes standard output and error; -1: ours
  pid_t parent = 0;
  int error = 0;  // set by the child when it could not start
};

// Makes fd the descriptor `target` without close-on-exec.
__attribute__((no_sanitize("address", "thread", "undefined"))) bool PlaceDescriptor(int fd, int target) {
  if (fd == target) return syscall(SYS_fcntl, fd, F_SETFD, 0) == 0;
  return syscall(SYS_dup2, fd, target) == target;
}

// The child between clone and exec. It shares our memory, so it calls no library code
// that could take a lock or touch what our threads use: raw system calls only. Every
// signal is blocked on entry (the spawner thread blocks them all); the handlers are reset
// before they are unblocked, so none of ours can run in here.
__attribute__((no_sanitize("address", "thread", "undefined"))) int GuardedChildMain(void* data) {
  auto* setup = static_cast<ChildSetup*>(data);
  struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
  } default_action{SIG_DFL, 0, nullptr, 0};
  for (int signal_number = 1; signal_number < 65; ++signal_number) {
    if (signal_number != SIGKILL && signal_number != SIGSTOP) {
      syscall(SYS_rt_sigaction, signal_number, &default_action, nullptr, sizeof(unsigned long));
    }
  }
  long error = 0;
  // The kernel sends this when the thread that started us ends: the spawner thread, which
  // ends only with the process. A parent already gone does not send it: then we end.
  if (syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || syscall(SYS_getppid) != setup->parent) {
    error = ECHILD;
  } else if (setup->working_folder && syscall(SYS_chdir, setup->working_folder) != 0) {
    error = errno;
  } else if ((setup->input_fd >= 0 && !PlaceDescriptor(setup->input_fd, 0)) ||
             (setup->output_fd >= 0 && (!PlaceDescriptor(setup->output_fd, 1) || !PlaceDescriptor(setup->output_fd, 2)))) {
    error = errno;
  } else {
    syscall(SYS_close_range, 3u, ~0u, 0u);
    const unsigned long none = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
    syscall(SYS_execve, setup->program, setup->argv, setup->envp);
    error = errno;
  }
  setup->error = static_cast<int>(error);
  syscall(SYS_exit, 127);
  return 127;
}

// Starts a guarded child on the calling thread: clone with our memory, the caller waiting
// until the child has exec'd or failed (as vfork). Result: 0 and *pid, or an errno value.
int CloneGuardedChild(ChildSetup& setup, pid_t* pid) {
  constexpr std::size_t kChildStackBytes = 64 * 1024;
  void* stack = mmap(nullptr, kChildStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return errno;
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  setup.parent = getpid();
  setup.error = 0;
  const int child = clone(GuardedChildMain, static_cast<char*>(stack) + kChildStackBytes,
                          CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
  const int clone_error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  munmap(stack, kChildStackBytes);  // the child has exec'd or ended: it no longer runs on it
  if (child < 0) return clone_error;
  if (setup.error != 0) {
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return setup.error;
  }
  *pid = child;
  return 0;
}

// The thread that starts every guarded child. A child's parent-death signal comes when
// the thread that started it ends, not the process: children started by worker threads
// directly would be killed whenever such a thread ended. This thread lives as long as the
// process and blocks every signal (so process signals go to the others).
class Spawner {
 public:
  static Spawner& Instance() {
    static Spawner* spawner = new Spawner;  // never destroyed: its children die with it
    return *spawner;
  }

  // Runs start on the spawner's thread and returns its result; on the calling thread when
  // the spawner's thread could not be made, or in a forked copy of the process (which has
  // no such thread).
  int Run(const std::function<int()>& start) {
    if (!running_ || getpid() != process_) return start();
    std::packaged_task<int()> task(start);
    std::future<int> result = task.get_future();
    {
      const std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
    return result.get();
  }

 private:
  Spawner() {
    try {
      std::thread([this] { Serve(); }).detach();
      running_ = true;
    } catch (const std::system_error&) {
    }
  }

  void Serve() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
    for (;;) {
      std::packaged_task<int()> task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  bool running_ = false;
  const pid_t process_ = getpid();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<int()>> tasks_;
};

// Starts argv[0] as a guarded child: its standard input from input_fd (-1: ours), its
// standard output and error into output_fd (-1: ours), no other descriptor of ours, default
// signal handling, and SIGKILL when the program ends however it ends. Result: 0 and *pid,
// or an errno value.
int StartGuarded(const std::vector<std::string>& argv, const std::string& working_folder, int input_fd,
                 int output_fd, pid_t* pid) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  ChildSetup setup;
  setup.program = argv[0].c_str();
  setup.argv = args.data();
  setup.envp = environ;
  setup.working_folder = working_folder.empty() ? nullptr : working_folder.c_str();
  setup.input_fd = input_fd;
  setup.output_fd = output_fd;
  return Spawner::Instance().Run([&setup, pid] { return CloneGuardedChild(setup, pid); });
}

// File actions and attributes of a detached child: working folder, standard input from
// /dev/null, no inherited descriptors beyond 0-2, default signal handling (we ignore
// SIGPIPE ourselves, and ignored signals survive exec), a session of its own.
class DetachedSpawnSetup {
 public:
  DetachedSpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~DetachedSpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  DetachedSpawnSetup(const DetachedSpawnSetup&) = delete;
  DetachedSpawnSetup& operator=(const DetachedSpawnSetup&) = delete;

  int Prepare(const std::string& working_folder) {
    int rc = 0;
    if (!working_folder.empty())
      rc = posix_spawn_file_actions_addchdir_np(&actions_, working_folder.c_str());
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr_, &all);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0)
      rc = posix_spawnattr_setflags(&attr_, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                                               POSIX_SPAWN_SETSID));
    return rc;
  }

  // Result: 0 and *pid, or an errno value.
  int Spawn(const std::vector<std::string>& argv, pid_t* pid) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    return posix_spawn(pid, argv[0].c_str(), &actions_, &attr_, args.data(), environ);
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Passes the child's output on until the pipe closes.
void ReadAll(int read_fd, const OutputSink& on_output) {
  char block[4096];
  for (;;) {
    ssize_t n = read(read_fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (on_output) on_output(std::string_view(block, static_cast<size_t>(n)));
  }
}

// As ReadAll, until the child has ended, or until `stop` ends it: SIGTERM, then SIGKILL
// after kStopGrace. True when the stop ended it (the child is unreaped either way).
bool ReadUntilEndOrStop(pid_t pid, int read_fd, const OutputSink& on_output, const std::stop_token& stop) {
  using Clock = std::chrono::steady_clock;
  // request_stop() may run on any thread: it only wakes the poll below.
  const UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  const std::stop_callback on_stop(stop, [&wake] {
    const std::uint64_t one = 1;
    ssize_t written = write(wake.get(), &one, sizeof one);
    (void)written;
  });
  // The child's end wakes the wait: its process descriptor becomes readable then. Without
  // one, the end is polled for.
  const UniqueFd ended(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  constexpr int kExitPollMs = 50;  // while only the child's end is awaited, without `ended`
  std::optional<Clock::time_point> kill_at;
  bool killed = false;
  bool output_open = true;
  for (;;) {
    if (!kill_at && stop.stop_requested()) {
      kill(pid, SIGTERM);
      kill_at = Clock::now() + kStopGrace;
    }
    if (kill_at && !killed && Clock::now() >= *kill_at) {
      kill(pid, SIGKILL);
      killed = true;
    }
    // A killed child's own children may still hold the pipe: its end is what counts.
    if ((!output_open || killed) && HasExited(pid)) return kill_at.has_value();

    int timeout = wake.valid() ? -1 : kExitPollMs;
    if (kill_at && !killed) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*kill_at - Clock::now()).count();
      timeout = static_cast<int>(std::max<decltype(left)>(left, 0));
    }
    const bool awaiting_end = !output_open || killed;
    if (awaiting_end && !ended.valid()) timeout = timeout < 0 ? kExitPollMs : std::min(timeout, kExitPollMs);
    pollfd fds[3] = {{wake.get(), POLLIN, 0},
                     {output_open ? read_fd : -1, POLLIN, 0},
                     {awaiting_end ? ended.get() : -1, POLLIN, 0}};
    if (poll(fds, 3, timeout) < 0) {
      if (errno == EINTR) continue;
      output_open = false;  // cannot happen with valid descriptors; wait for the end alone
    }
    if (fds[1].revents != 0) {
      char block[4096];
      const ssize_t n = read(read_fd, block, sizeof block);
      if (n > 0 && on_output) on_output(std::string_view(block, static_cast<size_t>(n)));
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) output_open = false;
    }
    if (fds[0].revents != 0) {
      std::uint64_t count;
      ssize_t drained = read(wake.get(), &count, sizeof count);
      (void)drained;
    }
  }
}

}  // namespace

int WaitForExit(pid_t pid) {
  bool asked_for = false;
  const std::optional<int> status = ReapChild(pid, asked_for);
  if (!status) return -1;
  if (WIFEXITED(*status)) return WEXITSTATUS(*status);
  // An end the program asked for (a helper ended by name) is a clean exit with code 0, as
  // on a system where ending a program sets its exit code; a signal nobody here sent
  // ended the child in failure.
  return asked_for ? 0 : -1;
}

bool HasExited(pid_t pid) {
  siginfo_t info {};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return true;  // not our child (any more): nothing to wait for
  }
  return info.si_pid == pid;
}

pid_t StartProcess(const std::vector<std::string>& argv, const std::string& working_folder) {
  if (argv.empty() || argv[0].empty()) return -EINVAL;
  const UniqueFd null_fd(open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null_fd.valid()) return -errno;
  pid_t pid = -1;
  const int rc = StartGuarded(argv, working_folder, -1, null_fd.get(), &pid);
  return rc == 0 ? pid : -rc;
}

int RunAndWait(const std::vector<std::string>& argv, const std::string& working_folder,
               const OutputSink& on_output, std::stop_token stop) {
  if (argv.empty() || argv[0].empty()) return -EINVAL;
  if (stop.stop_requested()) return kRunStopped;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  const UniqueFd read_fd(fds[0]);
  UniqueFd write_fd(fds[1]);

  const UniqueFd null_fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_fd.valid()) return -1;
  pid_t pid = -1;
  const int rc = StartGuarded(argv, working_folder, null_fd.get(), write_fd.get(), &pid);
  // Only the child may hold the write end now, so its exit ends the reading.
  write_fd.reset();
  if (rc != 0) return -rc;

  if (!stop.stop_possible()) {
    ReadAll(read_fd.get(), on_output);
    return WaitForExit(pid);
  }
  const bool stopped = ReadUntilEndOrStop(pid, read_fd.get(), on_output, stop);
  const int status = WaitForExit(pid);
  return stopped ? kRunStopped : status;
}

int RunAndWaitDiscardingOutput(const std::vector<std::string>& argv, const std::string& working_folder) {
  if (argv.empty() || argv[0].empty()) return -EINVAL;
  const UniqueFd input_fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
  const UniqueFd null_fd(open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!input_fd.valid() || !null_fd.valid()) return -1;
  pid_t pid = -1;
  const int rc = StartGuarded(argv, working_folder, input_fd.get(), null_fd.get(), &pid);
  if (rc != 0) return -rc;
  return WaitForExit(pid);
}

int SpawnDetached(const std::vector<std::string>& argv, const std::string& working_folder) {
  if (argv.empty() || argv[0].empty()) return -EINVAL;
  pid_t pid = -1;
  DetachedSpawnSetup setup;
  int rc = setup.Prepare(working_folder);
  if (rc == 0) rc = setup.Spawn(argv, &pid);
  if (rc != 0) return -rc;
  try {
    std::thread([pid] {
      int status;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // The child runs all the same; without a reaper it stays a zombie once it ends.
  }
  return pid;
}

}  // namespace platform
