#include "platform/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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

// Everything a guarded child needs between vfork and exec, made ready before: the child
// borrows our memory and the spawner thread's stack, so it allocates nothing, writes
// nothing of ours and makes async-signal-safe calls only (another thread may hold a lock).
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* working_folder = nullptr;  // null: ours
  int input_fd = -1;                     // becomes standard input; -1: ours
  int output_fd = -1;                    // becomes standard output and error; -1: ours
  int report_fd = -1;                    // close-on-exec: the errno of a failed start
  pid_t parent = 0;
  int descriptor_limit = 0;              // DescriptorLimit(), read before the vfork
};

// From here to RunChild: the child between vfork and exec, async-signal-safe calls only.

// A descriptor the child keeps must not sit where a standard one goes (0-2), or placing
// the standard ones would overwrite it: it is moved above them first. -1 stays -1.
int AboveStandardDescriptors(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  return fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
}

// Closes every descriptor from `first` to `last`. close_range needs Linux 5.9 (and may be
// refused by a seccomp filter); then one close per number below the descriptor limit.
void CloseDescriptors(int first, int last, int descriptor_limit) {
  if (first > last) return;
  if (close_range(static_cast<unsigned>(first), static_cast<unsigned>(last), 0) == 0) return;
  for (int fd = first; fd <= last && fd < descriptor_limit; ++fd) close(fd);
}

// Every signal the program handles or ignores goes back to its default action: an ignored
// signal would stay ignored across exec, and no handler of ours may run in the child.
// Numbers the C library keeps for itself cannot even be read, and are left alone.
bool ResetSignalActions() {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    struct sigaction current {};
    if (sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler == SIG_DFL) continue;
    if (sigaction(signal_number, &default_action, nullptr) != 0) return false;
  }
  return true;
}

// Readies the child to exec; its errno value when a step failed, else 0. Every signal is
// blocked on entry (the spawner thread blocks them all) and stays so until the actions
// are reset, so no handler of ours can run in here.
int PrepareChild(const ChildPlan& plan, int report_fd) {
  // The kernel sends this when the thread that started us ends: the spawner thread, which
  // ends only with the process. A parent gone before it was set sends nothing: end now.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) return errno;
  if (getppid() != plan.parent) return ECHILD;
  if (!ResetSignalActions()) return errno;
  if (plan.working_folder != nullptr && chdir(plan.working_folder) != 0) return errno;
  const int input_fd = AboveStandardDescriptors(plan.input_fd);
  const int output_fd = AboveStandardDescriptors(plan.output_fd);
  if ((plan.input_fd >= 0 && input_fd < 0) || (plan.output_fd >= 0 && output_fd < 0)) return errno;
  // dup2 leaves the copies without close-on-exec.
  if (input_fd >= 0 && dup2(input_fd, STDIN_FILENO) < 0) return errno;
  if (output_fd >= 0 && (dup2(output_fd, STDOUT_FILENO) < 0 || dup2(output_fd, STDERR_FILENO) < 0)) return errno;
  CloseDescriptors(STDERR_FILENO + 1, report_fd - 1, plan.descriptor_limit);
  CloseDescriptors(report_fd + 1, INT_MAX, plan.descriptor_limit);
  sigset_t none;
  sigemptyset(&none);
  if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0) return errno;
  return 0;
}

// The child's whole life before exec. A failure is written to the report pipe, which exec
// closes unwritten on success. Never inlined: its locals live in a frame of their own below
// the caller's, which the caller still uses once the child has gone.
[[noreturn]] __attribute__((noinline)) void RunChild(const ChildPlan& plan) {
  const int report_fd = AboveStandardDescriptors(plan.report_fd);
  if (report_fd < 0) _exit(127);
  int error = PrepareChild(plan, report_fd);
  if (error == 0) {
    execve(plan.program, plan.argv, plan.envp);
    error = errno;
  }
  const ssize_t written = write(report_fd, &error, sizeof error);
  (void)written;  // nobody left to tell: the exit status 127 still says it
  _exit(127);
}

// Starts a guarded child and waits until it has exec'd or failed. Result: 0 and *pid, or
// an errno value (the failed child is reaped). vfork copies nothing (a fork would copy our
// page tables and leave every page to be written again through a fault: bench/README.md
// has the cost), and suspends this thread until the child's exec or end. ThreadSanitizer
// turns it into a fork, which it follows; the report pipe serves both.
int StartGuardedChild(ChildPlan plan, pid_t* pid) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return errno;
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);
  plan.report_fd = report_write.get();
  plan.parent = getpid();
  const pid_t child = vfork();
  if (child == 0) RunChild(plan);
  const int vfork_error = errno;
  report_write.reset();  // the child's copy alone is left: its exec or its end closes it
  if (child < 0) return vfork_error;

  int error = 0;
  ssize_t got;
  while ((got = read(report_read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof error)) {
    *pid = child;
    return 0;
  }
  int status;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return error;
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

  // Runs start on the spawner's thread, making that thread first when there is none yet,
  // and returns its result. EAGAIN when the thread could not be made (the next call tries
  // again); ENOTSUP in a forked copy of the process, which has no spawner thread.
  int Run(const std::function<int()>& start) {
    if (getpid() != process_) return ENOTSUP;
    std::packaged_task<int()> task(start);
    std::future<int> result = task.get_future();
    {
      const std::lock_guard lock(mutex_);
      if (!serving_ && !StartServing()) return EAGAIN;
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
    return result.get();
  }

 private:
  Spawner() = default;

  // Called with mutex_ held.
  bool StartServing() {
    try {
      std::thread([this] { Serve(); }).detach();
      serving_ = true;
    } catch (const std::system_error&) {
    }
    return serving_;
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

  const pid_t process_ = getpid();
  std::mutex mutex_;
  std::condition_variable wake_;
  bool serving_ = false;  // guarded by mutex_
  std::deque<std::packaged_task<int()>> tasks_;
};

// One more than the highest descriptor number the process can have open, unless the limit
// was lowered after a higher one was opened (sysconf reads RLIMIT_NOFILE, with the C
// library's own default should that fail).
int DescriptorLimit() { return static_cast<int>(std::clamp<long>(sysconf(_SC_OPEN_MAX), 0, INT_MAX)); }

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
  ChildPlan plan;
  plan.program = argv[0].c_str();
  plan.argv = args.data();
  plan.envp = environ;
  plan.working_folder = working_folder.empty() ? nullptr : working_folder.c_str();
  plan.input_fd = input_fd;
  plan.output_fd = output_fd;
  plan.descriptor_limit = DescriptorLimit();
  return Spawner::Instance().Run([&plan, pid] { return StartGuardedChild(plan, pid); });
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
