/*
 * Finds this user's processes by name through /proc and kills them. A process matches when its
 * real user id equals ours and either the last component of its exe link (without " (deleted)") or
 * its comm name equals the name, ignoring ASCII case. Killing opens a process descriptor first,
 * checks the match again, then signals through that descriptor. The end is noted as asked for
 * before the signal and forgotten if sending fails.
 */
#include "platform/proc_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>

#include "platform/child_ends.h"
#include "platform/read_file.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string ProcPath(pid_t pid, const char* entry) {
  return "/proc/" + std::to_string(pid) + "/" + entry;
}

std::string CommandName(pid_t pid) {
  const std::string name = ReadRegularFile(ProcPath(pid, "comm"), 4096).bytes;
  // comm ends in a newline, so "bash\n" gives "bash"; without one, find gives npos and substr
  // keeps the whole string.
  return name.substr(0, name.find('\n'));
}

// Real user id from the "Uid:" line of /proc/<pid>/status; -1 when unreadable.
long RealUserId(pid_t pid) {
  const std::string status = ReadRegularFile(ProcPath(pid, "status"), 64 * 1024).bytes;
  // The leading newline makes this match only a line that starts with "Uid:". line + 5 is just
  // past that text, and from_chars reads the first field, the real id: "Uid:\t1000\t1000…" gives
  // 1000.
  size_t line = status.rfind("\nUid:");
  if (line == std::string::npos) return -1;
  size_t start = status.find_first_not_of(" \t", line + 5);
  if (start == std::string::npos) return -1;
  long uid = -1;
  auto [end, ec] = std::from_chars(status.data() + start, status.data() + status.size(), uid);
  return ec == std::errc() ? uid : -1;
}

// Through the system call: this C library's header lacks C++ linkage for these.
int OpenProcessHandle(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

bool SignalProcessHandle(int pidfd, int signal) {
  return syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
}

bool Matches(pid_t pid, std::string_view name) {
  // An unreadable status gives -1, which never equals the non-negative getuid() value, so such a
  // process never matches.
  if (RealUserId(pid) != static_cast<long>(getuid())) return false;
  return EqualsIgnoreAsciiCase(ProcessExecutableName(pid), name) ||
         EqualsIgnoreAsciiCase(CommandName(pid), name);
}

}  // namespace

std::string ProcessExecutablePath(pid_t pid) {
  std::string target = ReadLinkTarget(ProcPath(pid, "exe"));
  constexpr std::string_view kDeleted = " (deleted)";
  // "/usr/bin/app (deleted)" becomes "/usr/bin/app".
  if (target.size() >= kDeleted.size() &&
      target.compare(target.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    target.resize(target.size() - kDeleted.size());
  return target;
}

std::string ProcessExecutableName(pid_t pid) {
  std::string target = ProcessExecutablePath(pid);
  size_t slash = target.rfind('/');
  // A target with no slash, including the empty one from an unreadable link, is returned
  // unchanged.
  return slash == std::string::npos ? target : target.substr(slash + 1);
}

std::vector<pid_t> FindProcessesByName(std::string_view name) {
  std::vector<pid_t> found;
  if (name.empty()) return found;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  if (!proc) return found;
  const pid_t self = getpid();
  while (dirent* entry = readdir(proc.get())) {
    std::string_view id(entry->d_name);
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), pid);
    // Skips ".", "..", "self", anything not wholly a positive number such as "12x", and this
    // process itself.
    if (ec != std::errc() || end != id.data() + id.size() || pid <= 0 || pid == self) continue;
    if (Matches(pid, name)) found.push_back(pid);
  }
  return found;
}

bool KillProcessIfNamed(pid_t pid, std::string_view name) {
  if (pid <= 0 || pid == getpid() || name.empty()) return false;
  // Hold the process by a descriptor, then check it: an id freed and reused since the
  // caller found it can no longer be hit.
  const UniqueFd pidfd(OpenProcessHandle(pid));
  if (!pidfd.valid() || !Matches(pid, name)) return false;
  // A child of ours ended here ended on purpose, not in failure.
  NoteEndAskedFor(pid);
  if (SignalProcessHandle(pidfd.get(), SIGKILL)) return true;
  ForgetEndAskedFor(pid);
  return false;
}

int KillProcessesByName(std::string_view name) {
  int signalled = 0;
  for (pid_t pid : FindProcessesByName(name)) {
    // A process that ended or changed between the scan and this check is not counted.
    if (KillProcessIfNamed(pid, name)) ++signalled;
  }
  return signalled;
}

}  // namespace platform
