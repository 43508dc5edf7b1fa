/*
 * Creates files under names no other file has, checks the private folder, and replaces files
 * through a temporary file beside them. OpenUniqueFile is the core: RandomPart fills in the
 * six-character random part, O_CREAT|O_EXCL detects a name that is taken, and a taken name is
 * retried. CreateUniqueFile and ReplaceFileAtomically both build on it. IsOwnTemporaryName accepts
 * exactly the prefix, length and alphabet that RandomPart produces.
 */
#include "platform/temp_file.h"

#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "platform/file_tree.h"

namespace platform {
namespace {

constexpr int kNameAttempts = 100;
constexpr int kRandomLength = 6;

bool RandomPart(std::string& name, std::size_t at) {
  // 62 letters and digits; sizeof also counts the closing NUL, hence the "- 1" below.
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::uint64_t random = 0;
  // A failed or short draw returns false, and the caller stops with getrandom's errno.
  if (getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return false;
  // Each character takes the next base-62 digit of one 64-bit draw. Six digits need about 36 of
  // its bits, since 62^6 is about 5.7e10.
  for (int i = 0; i < kRandomLength; ++i, random /= sizeof kLetters - 1) {
    name[at + static_cast<std::size_t>(i)] = kLetters[random % (sizeof kLetters - 1)];
  }
  return true;
}

bool IsRandomPartCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool IsOwnTemporaryName(std::string_view file_name) {
  // The length check rejects names that share only the prefix, such as ".lumora-notes.txt", before
  // the characters are examined.
  if (file_name.size() != kOwnTemporaryPrefix.size() + kRandomLength + kOwnTemporarySuffix.size() ||
      !file_name.starts_with(kOwnTemporaryPrefix) || !file_name.ends_with(kOwnTemporarySuffix)) {
    return false;
  }
  const std::string_view random = file_name.substr(kOwnTemporaryPrefix.size(), kRandomLength);
  return std::all_of(random.begin(), random.end(), IsRandomPartCharacter);
}

UniqueFd OpenUniqueFile(int folder_fd, const std::string& folder, const UniqueName& name, mode_t mode,
                        std::string& path) {
  // The X's only reserve room. RandomPart overwrites them in place on each attempt, so the
  // candidate's length never changes.
  std::string candidate = folder + name.prefix + std::string(kRandomLength, 'X') + name.suffix;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    if (!RandomPart(candidate, folder.size() + name.prefix.size())) break;
    // O_EXCL makes creation fail when the name exists, so an existing file is never opened, and
    // O_NOFOLLOW refuses a symlink at that name.
    UniqueFd fd(openat(folder_fd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.valid()) {
      path = std::move(candidate);
      return fd;
    }
    // Any error other than a taken name, such as a missing folder, would repeat on every attempt,
    // so it ends the loop with errno kept.
    if (errno != EEXIST) break;
  }
  return UniqueFd();
}

std::string CreateUniqueFile(const std::string& folder, const std::string& prefix) {
  if (folder.empty()) return {};
  std::string path;
  const UniqueFd fd =
      OpenUniqueFile(AT_FDCWD, folder.back() == '/' ? folder : folder + '/', {prefix, ".tmp"}, 0600, path);
  return fd.valid() ? path : std::string();
}

bool EnsurePrivateFolder(const std::string& path) {
  if (path.empty()) return false;
  MakeFolders(path, 0700);
  struct stat st;
  // These checks run whatever MakeFolders did. A folder that already exists passes, and a symlink
  // in the folder's place fails because lstat does not follow it.
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 077) == 0;
}

bool ReplaceFileAtomically(const std::string& target, const ReplaceOptions& options,
                           const std::function<bool(int fd)>& fill) {
  if (target.empty() || target.back() == '/') {
    errno = EINVAL;
    return false;
  }
  std::string temp;
  // The temporary file goes in the target's folder. For "a/b.txt" that folder is "a/"; for "b.txt"
  // rfind gives npos, and npos + 1 is 0, so the folder is empty and the name is taken relative to
  // folder_fd.
  UniqueFd file = OpenUniqueFile(options.folder_fd, target.substr(0, target.rfind('/') + 1), options.temp_name,
                                 options.create_mode, temp);
  if (!file.valid()) return false;
  // Each step runs only if the previous one succeeded. The explicit mode is needed because
  // create_mode was reduced by the umask.
  bool ok = fill(file.get()) && (!options.mode || fchmod(file.get(), *options.mode) == 0) &&
            (!options.sync || fsync(file.get()) == 0);
  // The file is closed even after a failed step, and an error reported by the close also fails the
  // replacement.
  ok = file.Close() && ok;
  if (ok && renameat(options.folder_fd, temp.c_str(), options.folder_fd, target.c_str()) == 0) return true;
  // errno is saved because unlinkat may overwrite it; the caller then sees the error of the step
  // that failed.
  const int error = errno;
  unlinkat(options.folder_fd, temp.c_str(), 0);
  errno = error;
  return false;
}

}  // namespace platform
