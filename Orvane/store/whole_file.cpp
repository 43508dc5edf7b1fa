#include "Orvane/store/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <utility>

#include "platform/read_file.h"
#include "platform/unique_fd.h"

namespace {

// Files of 2 GiB and more do not fit the Base64 codec's int sizes.
constexpr std::uint64_t kMaxWholeFile = INT_MAX - 1;

constexpr int kTempNameAttempts = 100;

// Opens a fresh file "<folder>.orvane-XXXXXX.tmp" for writing (mode 0666 less the umask);
// its path, or empty when none could be made.
std::string OpenSiblingTempFile(const std::string& folder, platform::UniqueFd& file) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<std::size_t> letter(0, sizeof kLetters - 2);
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string path = folder + ".orvane-XXXXXX.tmp";
    for (std::size_t i = folder.size() + 8; i < folder.size() + 14; ++i) path[i] = kLetters[letter(random)];
    file.reset(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file.valid()) return path;
    if (errno != EEXIST) return {};
  }
  return {};
}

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

  platform::UniqueFd file;
  const std::string temp = OpenSiblingTempFile(target.substr(0, target.rfind('/') + 1), file);
  if (temp.empty()) return false;
  const bool written = fill(file.get()) && (!mode || fchmod(file.get(), *mode & 0777) == 0) &&
                       fsync(file.get()) == 0 && file.Close();
  if (written && rename(temp.c_str(), target.c_str()) == 0) return true;
  unlink(temp.c_str());
  return false;
}

bool WriteWholeFile(const std::string& path, const std::string& content) {
  return ReplaceFile(path, AtLink::kReplaceTarget, std::nullopt,
                     [&](int fd) { return platform::WriteAll(fd, content); });
}
