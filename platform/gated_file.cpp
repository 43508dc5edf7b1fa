#include "platform/gated_file.h"

#include <fcntl.h>
#include <signal.h>

#include <charconv>
#include <optional>

#include "platform/read_file.h"

namespace platform {
namespace {

// How long the kernel lets an open wait for a lease, in seconds; nothing when unknown.
std::optional<int> LeaseBreakSeconds() {
  const FileContent text = ReadRegularFile("/proc/sys/fs/lease-break-time", 64);
  int seconds = 0;
  const auto [end, error] = std::from_chars(text.bytes.data(), text.bytes.data() + text.bytes.size(), seconds);
  if (!text || error != std::errc() || seconds <= 0) return std::nullopt;
  return seconds;
}

// The kernel tells a lease's holder of a waiting open with a signal (SIGIO by default,
// which would end the program). SIGURG in its place is dropped, as long as nothing here
// handles it.
bool CanTakeLeaseSignal() {
  struct sigaction current {};
  return sigaction(SIGURG, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
         (current.sa_flags & SA_SIGINFO) == 0;
}

}  // namespace

GatedFile::GatedFile(const std::string& path)
    : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)) {
  const std::optional<int> break_seconds = LeaseBreakSeconds();
  if (!fd_.valid() || !break_seconds || !CanTakeLeaseSignal() || fcntl(fd_.get(), F_SETSIG, SIGURG) != 0 ||
      fcntl(fd_.get(), F_SETLEASE, F_WRLCK) != 0) {
    return;
  }
  held_ = true;
  // A second short of the kernel's time, for the two clocks' difference.
  whole_until_ = std::chrono::steady_clock::now() + std::chrono::seconds(*break_seconds - 1);
}

bool GatedFile::WriteAndRelease(std::string_view content) {
  if (!fd_.valid()) return false;
  const bool written = WriteAll(fd_.get(), content);
  const bool in_time = !held_ || std::chrono::steady_clock::now() < whole_until_;
  // Closing ends the lease: the waiting opens go on, and find the file whole.
  fd_.reset();
  held_ = false;
  return written && in_time;
}

}  // namespace platform
