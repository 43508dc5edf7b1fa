#include "platform/file_move.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include "platform/file_tree.h"
#include "platform/read_file.h"
#include "platform/temp_file.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

std::string ParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Recreates the link src at dst (replacing a file or link there).
bool CopyLink(const std::string& src, const std::string& dst) {
  const std::string target = ReadLinkTarget(src);
  if (target.empty()) return false;
  std::string temp;
  if (!OpenUniqueFile(AT_FDCWD, ParentOf(dst) + "/", kOwnTemporaryName, 0600, temp).valid()) return false;
  unlink(temp.c_str());
  if (symlink(target.c_str(), temp.c_str()) != 0) return false;
  if (rename(temp.c_str(), dst.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  return true;
}

bool MoveEntry(const std::string& src, const std::string& dst);

// Moves each entry of the folder src into the existing folder dst, then removes src.
bool MergeFolder(const std::string& src, const std::string& dst) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(src.c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string_view name(entry->d_name);
      if (name != "." && name != "..") names.emplace_back(name);
    }
    closedir(dir);
  } else {
    return false;
  }
  bool ok = true;
  for (const std::string& name : names) ok = MoveEntry(src + "/" + name, dst + "/" + name) && ok;
  return rmdir(src.c_str()) == 0 && ok;
}

// Moves src onto another file system: folders are rebuilt and filled entry by entry,
// files and links copied (files synced) and then removed.
bool MoveAcross(const std::string& src, const struct stat& st, const std::string& dst) {
  if (S_ISDIR(st.st_mode)) {
    if (mkdir(dst.c_str(), st.st_mode & 07777) != 0) {
      // Merge only into a real folder: never through a link, never "onto" a file.
      struct stat existing;
      if (errno != EEXIST || lstat(dst.c_str(), &existing) != 0 || !S_ISDIR(existing.st_mode)) return false;
    }
    return MergeFolder(src, dst);
  }
  bool copied = S_ISREG(st.st_mode) ? CopyRegularFile(src, dst) : S_ISLNK(st.st_mode) && CopyLink(src, dst);
  return copied && unlink(src.c_str()) == 0;
}

bool MoveEntry(const std::string& src, const std::string& dst) {
  struct stat src_st;
  if (lstat(src.c_str(), &src_st) != 0) return false;
  if (renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return true;
  int error = errno;
  if (error == EINVAL || error == ENOSYS) {
    // File systems without no-replace renames: look before moving.
    struct stat probe;
    if (lstat(dst.c_str(), &probe) == 0) error = EEXIST;
    else if (errno != ENOENT) return false;
    else if (rename(src.c_str(), dst.c_str()) == 0) return true;
    else error = errno;
  }
  if (error == EXDEV) return MoveAcross(src, src_st, dst);
  if (error != EEXIST && error != ENOTEMPTY) return false;

  struct stat dst_st;
  if (lstat(dst.c_str(), &dst_st) != 0) return false;
  const bool src_is_folder = S_ISDIR(src_st.st_mode);
  const bool dst_is_folder = S_ISDIR(dst_st.st_mode);
  if (src_is_folder && dst_is_folder) return MergeFolder(src, dst);
  if (src_is_folder || dst_is_folder) return false;  // a file never replaces a folder, nor the reverse
  if (rename(src.c_str(), dst.c_str()) == 0) return true;
  return errno == EXDEV && MoveAcross(src, src_st, dst);
}

}  // namespace

bool MovePath(const std::string& src, const std::string& dst) {
  if (src.empty() || dst.empty()) return false;
  struct stat st;
  if (lstat(src.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode) && IsSameOrInside(dst, src)) return false;
  return MoveEntry(src, dst);
}

bool CopyFileBytes(int from, int to) {
  // The kernel copies (or shares extents) when it can; otherwise plain reads and writes.
  for (;;) {
    ssize_t n = copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (n == 0) return true;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
    return false;
  }
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ssize_t n = read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!WriteAll(to, std::string_view(buffer.data(), static_cast<size_t>(n)))) return false;
  }
}

bool CopyRegularFile(const std::string& src, const std::string& dst, int* error) {
  auto fail = [error](int code) {
    if (error) *error = code;
    return false;
  };
  // Non-blocking: a FIFO in place of the file must not stall the caller in open().
  const UniqueFd from(open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!from.valid()) return fail(errno);
  struct stat st;
  int code = fstat(from.get(), &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL);
  if (code != 0) return fail(code);
  ReplaceOptions options;
  options.mode = st.st_mode & 0777;
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  const auto fill = [&](int to) { return CopyFileBytes(from.get(), to) && futimens(to, times) == 0; };
  return ReplaceFileAtomically(dst, options, fill) || fail(errno);
}

}  // namespace platform
