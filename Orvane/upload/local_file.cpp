#include "Orvane/upload/local_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/unique_fd.h"

namespace upload {

std::optional<LocalFile> OpenLocalFile(const std::string& path) {
  platform::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!fd.valid() || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  LocalFile file;
  file.stream.reset(fdopen(fd.get(), "rb"));
  if (!file.stream) return std::nullopt;
  fd.release();  // the stream owns it now
  file.size = info.st_size;
  file.modifiedNs = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  return file;
}

bool ReadExactly(LocalFile& file, std::int64_t offset, char* out, std::size_t count) {
  if (fseeko(file.stream.get(), offset, SEEK_SET) != 0) return false;
  return std::fread(out, 1, count, file.stream.get()) == count;
}

}  // namespace upload
