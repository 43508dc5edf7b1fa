// MD5 of a file's bytes or of bytes in memory.

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/misctools/misctools.h"

namespace {

constexpr size_t kBlockSize = 5 * 1024 * 1024;

// Large files are hashed without allocating per call; each thread has its own buffer,
// so callers on different threads never share one.
unsigned char* ReadBuffer() {
  thread_local std::unique_ptr<unsigned char[]> buffer(new unsigned char[kBlockSize]);
  return buffer.get();
}

std::string Hex(const unsigned char* bytes, unsigned length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned i = 0; i < length; ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return text;
}

}  // namespace

std::string GetFileMd5Hex(const std::string& path) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) return {};

  // A file that cannot be opened feeds nothing: the result is the empty input's digest.
  // Opened without blocking and read only when it is a regular file, so a FIFO or device in
  // place of the file fails at once instead of stalling the thread.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd >= 0) {
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
      close(fd);
      return {};
    }
    unsigned char* buffer = ReadBuffer();
    bool failed = false;
    for (;;) {
      ssize_t n = read(fd, buffer, kBlockSize);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      if (EVP_DigestUpdate(context.get(), buffer, static_cast<size_t>(n)) != 1) {
        failed = true;
        break;
      }
    }
    close(fd);
    if (failed) return {};
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return {};
  return Hex(digest, length);
}

std::string GetMd5Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1) return {};
  return Hex(digest, length);
}
