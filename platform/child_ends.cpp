#include "platform/child_ends.h"

#include <sys/wait.h>

#include <cerrno>
#include <mutex>
#include <set>

namespace platform {
namespace {

struct Notes {
  std::mutex mutex;
  std::set<pid_t> asked;
};

Notes& TheNotes() {
  static auto* notes = new Notes;  // never destroyed: reapers may run during exit
  return *notes;
}

// True for a child of this process, running or ended and not yet reaped.
bool IsUnreapedChild(pid_t pid) {
  siginfo_t info {};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

void NoteEndAskedFor(pid_t pid) {
  Notes& notes = TheNotes();
  const std::lock_guard lock(notes.mutex);
  if (pid > 0 && IsUnreapedChild(pid)) notes.asked.insert(pid);
}

void ForgetEndAskedFor(pid_t pid) {
  Notes& notes = TheNotes();
  const std::lock_guard lock(notes.mutex);
  notes.asked.erase(pid);
}

std::optional<int> ReapChild(pid_t pid, bool& asked_for) {
  asked_for = false;
  // Waits for the end without reaping: the reaping and the note's removal then happen
  // under the lock, so a note is never made for an id already reaped (and maybe reused).
  siginfo_t info {};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return std::nullopt;
  }
  Notes& notes = TheNotes();
  const std::lock_guard lock(notes.mutex);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  asked_for = notes.asked.erase(pid) > 0;
  return status;
}

}  // namespace platform
