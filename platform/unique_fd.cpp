/*
 * Owns one descriptor and closes it at most once. reset and the destructor close silently, Close
 * reports the result, and release hands the descriptor out unclosed. WriteAll loops until every
 * byte is written.
 */
#include "platform/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its number.
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  // A failing close on this road has nobody to tell; Close() reports it.
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

bool UniqueFd::Close() {
  const int fd = release();
  return fd < 0 || close(fd) == 0;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t done = write(fd, bytes.data(), bytes.size());
    if (done < 0 && errno == EINTR) continue;
    // A write of zero bytes would loop forever, so it counts as failure.
    if (done <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(done));
  }
  return true;
}

}  // namespace platform
