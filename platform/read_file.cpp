#include "platform/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "platform/unique_fd.h"

namespace platform {
namespace {

constexpr std::uint64_t kReadBlock = 64 * 1024;
// The most read at once up to the size the file states; a stop is seen between reads.
constexpr std::uint64_t kLargeReadBlock = 16 * 1024 * 1024;

// Reads to the end of fd into bytes, taking room for the size the file states at once and
// filling it block by block.
int ReadToEnd(int fd, std::uint64_t stated_size, std::uint64_t limit, std::string& bytes, const std::stop_token& stop) {
  // One byte past the limit tells a file that grew over it from one that ends there.
  const std::uint64_t room = limit < std::numeric_limits<std::uint64_t>::max() ? limit + 1 : limit;
  std::uint64_t done = 0;
  try {
    bytes.reserve(stated_size);
    for (;;) {
      if (stop.stop_requested()) return ECANCELED;
      if (done == bytes.size()) {
        if (done >= room) return EFBIG;
        const std::uint64_t block = done < stated_size ? std::min(kLargeReadBlock, stated_size - done) : kReadBlock;
        bytes.resize(done + std::min(block, room - done));
      }
      const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (n == 0) break;
      done += static_cast<std::uint64_t>(n);
    }
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  } catch (const std::length_error&) {
    return EFBIG;
  }
  if (done > limit) return EFBIG;
  bytes.resize(done);
  return 0;
}

}  // namespace

FileContent ReadRegularFile(const std::string& path, std::uint64_t limit, std::stop_token stop) {
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    FileContent content;
    content.error = errno;
    return content;
  }
  return ReadOpenRegularFile(fd.get(), limit, std::move(stop));
}

FileContent ReadOpenRegularFile(int fd, std::uint64_t limit, std::stop_token stop) {
  FileContent content;
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    content.error = errno;
  } else if (!S_ISREG(status.st_mode)) {
    content.error = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
  } else if (static_cast<std::uint64_t>(status.st_size) > limit) {
    content.error = EFBIG;
  } else {
    content.mode = status.st_mode & 07777;
    content.error = ReadToEnd(fd, static_cast<std::uint64_t>(status.st_size), limit, content.bytes, stop);
  }
  if (content.error != 0) content.bytes.clear();
  return content;
}

std::string ReadLinkTarget(const std::string& path) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

}  // namespace platform
