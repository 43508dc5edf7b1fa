#pragma once
// The one owner of a file descriptor: closes it when the owner goes, or on request with
// the close's own result (a late write error shows there). Movable, not copyable. Also
// the one loop that writes a whole buffer to a descriptor.
//
// Threads: an owner is used by one thread at a time; the descriptor itself may be read by
// others while the owner keeps it open.

#include <string_view>

namespace platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Closes the descriptor held (if any) and takes fd in its place.
  void reset(int fd = -1);
  // Gives the descriptor up without closing it.
  int release();
  // Closes now; false when close reported an error. True when nothing was held.
  bool Close();

 private:
  int fd_ = -1;
};

// Writes all bytes, going on after interrupted and partial writes; false on an error.
// Async-signal-safe (the crash report writes with it). On a socket whose peer has gone a
// write raises SIGPIPE: sockets are written with send(MSG_NOSIGNAL) instead.
bool WriteAll(int fd, std::string_view bytes);

}  // namespace platform
