/*
 * Opens a local regular file for an upload and reads byte ranges from it by offset, through the
 * descriptor that a stdio stream owns once the open succeeds.
 */
#include "Orvane/upload/local_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.h"

namespace upload {

std::optional<LocalFile> OpenLocalFile(const std::string& path) {
  platform::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  // The checks run on the opened descriptor, so the file found regular is the one read later; an
  // invalid descriptor stops the chain before fstat.
  if (!fd.valid() || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  LocalFile file;
  // If fdopen fails, fd still owns the descriptor and closes it on return.
  file.stream.reset(fdopen(fd.get(), "rb"));
  if (!file.stream) return std::nullopt;
  fd.release();  // the stream owns it now
  file.size = info.st_size;
  // E.g. 5 s and 250 ns give 5000000250.
  file.modifiedNs = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  return file;
}

bool ReadExactly(LocalFile& file, std::int64_t offset, char* out, std::size_t count) {
  const int fd = fileno(file.stream.get());
  for (std::size_t done = 0; done < count;) {
    // pread takes its own offset, so the stream's position and buffer are never used.
    const ssize_t got = pread(fd, out + done, count - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;  // an error, or the file ends sooner
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace upload
