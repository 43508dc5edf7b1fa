#include "Orvane/store/whole_file.h"

#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "platform/read_file.h"
#include "platform/temp_file.h"
#include "platform/unique_fd.h"

namespace {

// Files of 2 GiB and more do not fit the Base64 codec's int sizes.
constexpr std::uint64_t kMaxWholeFile = INT_MAX - 1;

}  // namespace

bool ReadWholeFile(const std::string& path, std::string& content) {
  platform::FileContent file = platform::ReadRegularFile(path, kMaxWholeFile);
  if (!file) return false;
  content = std::move(file.bytes);
  return true;
}

bool ReplaceFile(const std::string& path, AtLink at_link, std::optional<mode_t> mode,
                 const std::function<bool(int fd)>& fill) {
  std::string target = path;
  struct stat status {};
  if (at_link == AtLink::kReplaceTarget && lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (!resolved) return false;
    target = resolved;
    free(resolved);
  }
  if (target.empty() || target.back() == '/') return false;
  // Folders, FIFOs and devices are never replaced by a file.
  const bool exists = lstat(target.c_str(), &status) == 0;
  if (exists && !S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode)) return false;
  if (!mode && exists && S_ISREG(status.st_mode)) mode = status.st_mode & 0777;

  // The temporary name (the programs' own, platform::kOwnTemporaryName) has one length for
  // every target, so names of 255 bytes still work.
  platform::ReplaceOptions options;
  options.create_mode = 0666;
  if (mode) options.mode = *mode & 0777;
  return platform::ReplaceFileAtomically(target, options, fill);
}

bool WriteWholeFile(const std::string& path, const std::string& content) {
  return ReplaceFile(path, AtLink::kReplaceTarget, std::nullopt,
                     [&](int fd) { return platform::WriteAll(fd, content); });
}
