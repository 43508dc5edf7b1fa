#include "platform/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/unique_fd.h"

extern char** environ;

namespace platform {
namespace {

// File actions and attributes shared by every child: working folder, standard input from
// /dev/null (or kept), no inherited descriptors beyond 0-2, default signal handling (we ignore
// SIGPIPE ourselves, and ignored signals survive exec).
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Standard input from /dev/null unless keep_input; standard output and error to output_fd,
  // or left as ours when output_fd < 0.
  int Prepare(const std::string& working_folder, int output_fd, bool keep_input, short extra_flags) {
    int rc = 0;
    if (!working_folder.empty())
      rc = posix_spawn_file_actions_addchdir_np(&actions_, working_folder.c_str());
    if (rc == 0 && !keep_input) rc = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0 && output_fd >= 0) rc = posix_spawn_file_actions_adddup2(&actions_, output_fd, 1);
    if (rc == 0 && output_fd >= 0) rc = posix_spawn_file_actions_adddup2(&actions_, output_fd, 2);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr_, &all);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0)
      rc = posix_spawnattr_setflags(&attr_, static_cast<short>(POSIX_SPAWN_SETSIGDEF |
                                                               POSIX_SPAWN_SETSIGMASK | extra_flags));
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
  constexpr int kExitPollMs = 50;  // while only the child's end is awaited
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
    if (!output_open || killed) timeout = timeout < 0 ? kExitPollMs : std::min(timeout, kExitPollMs);
    pollfd fds[2] = {{wake.get(), POLLIN, 0}, {output_open ? read_fd : -1, POLLIN, 0}};
    if (poll(fds, 2, timeout) < 0) {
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
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // SIGKILL and SIGTERM are how the program ends its helpers on purpose (by name, or at
  // quit), so a child ended by either counts as a clean exit with code 0.
  if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGKILL || WTERMSIG(status) == SIGTERM))
    return 0;
  return -1;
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
  int rc;
  {
    SpawnSetup setup;
    rc = setup.Prepare(working_folder, null_fd.get(), true, 0);
    if (rc == 0) rc = setup.Spawn(argv, &pid);
  }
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

  pid_t pid = -1;
  int rc;
  {
    SpawnSetup setup;
    rc = setup.Prepare(working_folder, write_fd.get(), false, 0);
    if (rc == 0) rc = setup.Spawn(argv, &pid);
  }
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
  const UniqueFd null_fd(open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null_fd.valid()) return -1;
  pid_t pid = -1;
  int rc;
  {
    SpawnSetup setup;
    rc = setup.Prepare(working_folder, null_fd.get(), false, 0);
    if (rc == 0) rc = setup.Spawn(argv, &pid);
  }
  if (rc != 0) return -rc;
  return WaitForExit(pid);
}

int SpawnDetached(const std::vector<std::string>& argv, const std::string& working_folder) {
  if (argv.empty() || argv[0].empty()) return -EINVAL;
  pid_t pid = -1;
  SpawnSetup setup;
  int rc = setup.Prepare(working_folder, -1, false, POSIX_SPAWN_SETSID);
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
