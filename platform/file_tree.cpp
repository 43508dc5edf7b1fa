#include "platform/file_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "platform/file_move.h"
#include "platform/temp_file.h"

namespace platform {
namespace {

std::string Join(const std::string& folder, const std::string& name) {
  return (!folder.empty() && folder.back() == '/') ? folder + name : folder + "/" + name;
}

// Names in a folder other than "." and "..", in byte order; false when it cannot be read.
bool ReadNames(DIR* dir, std::vector<std::string>& names) {
  errno = 0;
  while (dirent* entry = readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return false;
  std::sort(names.begin(), names.end());
  return true;
}

bool ReadNames(const std::string& folder, std::vector<std::string>& names) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return false;
  bool ok = ReadNames(dir, names);
  closedir(dir);
  return ok;
}

// The names in an open folder, read through a descriptor of its own so folder_fd
// stays as it is; false when it cannot be read.
bool ReadNamesAt(int folder_fd, std::vector<std::string>& names) {
  const int own = openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return false;
  DIR* dir = fdopendir(own);
  if (dir == nullptr) {
    close(own);
    return false;
  }
  const bool ok = ReadNames(dir, names);
  closedir(dir);
  return ok;
}

// Removes what the open folder holds; takes ownership of folder_fd. The walk keeps one
// descriptor open whatever the depth: it goes down by name and back up through "..",
// checking on the way up that it reached the folder it came from, so a tree of any
// depth can be emptied and a folder moved away meanwhile stops the walk.
void RemoveContents(int folder_fd) {
  struct Level {
    dev_t device;
    ino_t inode;
    std::string name;                // in the level above; empty for the top
    std::vector<std::string> names;  // its entries, in byte order
    std::size_t next = 0;
  };
  std::vector<Level> levels;
  int fd = folder_fd;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return;
  }
  levels.push_back({st.st_dev, st.st_ino, {}, {}});
  ReadNamesAt(fd, levels.back().names);

  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next < level.names.size()) {
      const std::string& name = level.names[level.next++];
      if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISDIR(st.st_mode)) {
        unlinkat(fd, name.c_str(), 0);
        continue;
      }
      const int child = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0 || fstat(child, &st) != 0) {
        if (child >= 0) close(child);
        continue;
      }
      Level below{st.st_dev, st.st_ino, name, {}};
      ReadNamesAt(child, below.names);
      close(fd);
      fd = child;
      levels.push_back(std::move(below));
      continue;
    }
    // This folder is done: back to its parent, which removes it.
    const std::string name = std::move(level.name);
    levels.pop_back();
    if (levels.empty()) break;
    const int parent = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = parent;
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_dev != levels.back().device || st.st_ino != levels.back().inode) {
      break;  // moved away meanwhile: nothing more is removed
    }
    unlinkat(fd, name.c_str(), AT_REMOVEDIR);
  }
  if (fd >= 0) close(fd);
}

// Walks src below the already created dst. A sub-folder that cannot be made or read is one
// failed entry, and the walk goes on with the next; false only when src cannot be read.
bool CopyContents(const std::string& src, const std::string& dst, const CopyFailure& on_failure,
                  int* walk_error) {
  std::vector<std::string> names;
  if (!ReadNames(src, names)) {
    if (walk_error) *walk_error = errno;
    return false;
  }
  for (const std::string& name : names) {
    // A file being written elsewhere: only its finished form, under its own name, is copied.
    if (IsOwnTemporaryName(name)) continue;
    const std::string from = Join(src, name);
    const std::string to = Join(dst, name);
    struct stat st;
    if (lstat(from.c_str(), &st) != 0) {
      if (on_failure) on_failure(from, errno);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      int error = 0;
      if (!MakeFolders(to)) {
        error = errno;
      } else {
        CopyContents(from, to, on_failure, &error);
      }
      if (error != 0 && on_failure) on_failure(from, error);
    } else if (S_ISREG(st.st_mode)) {
      int error = 0;
      if (!CopyRegularFile(from, to, &error) && on_failure) on_failure(from, error);
    }
  }
  return true;
}

}  // namespace

bool MakeFolders(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (path[slash - 1] != '/') mkdir(path.substr(0, slash).c_str(), mode);
  }
  int error = mkdir(path.c_str(), mode) == 0 ? 0 : errno;
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  errno = (error != 0 && error != EEXIST) ? error : ENOTDIR;
  return false;
}

bool RemoveTree(const std::string& path) {
  // With a trailing "/" lstat would follow a link to a folder and empty its target.
  std::string folder = path;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  struct stat st;
  if (folder.empty() || lstat(folder.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) return unlink(folder.c_str()) == 0;
  if (!S_ISDIR(st.st_mode)) return false;
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  RemoveContents(fd);
  return rmdir(folder.c_str()) == 0;
}

void RemoveFolderContents(UniqueFd folder) {
  if (folder.valid()) RemoveContents(folder.release());
}

bool CopyTree(const std::string& src, const std::string& dst, const CopyFailure& on_failure,
              int* walk_error) {
  return CopyContents(src, dst, on_failure, walk_error);
}

bool IsSameOrInside(const std::string& path, const std::string& base) {
  if (path.empty() || base.empty()) return false;
  std::error_code ec;
  std::string resolved_path = std::filesystem::weakly_canonical(path, ec).string();
  if (ec) return false;
  std::string resolved_base = std::filesystem::weakly_canonical(base, ec).string();
  if (ec) return false;
  while (resolved_path.size() > 1 && resolved_path.back() == '/') resolved_path.pop_back();
  while (resolved_base.size() > 1 && resolved_base.back() == '/') resolved_base.pop_back();
  if (resolved_base == "/") return true;
  if (resolved_path.compare(0, resolved_base.size(), resolved_base) != 0) return false;
  return resolved_path.size() == resolved_base.size() || resolved_path[resolved_base.size()] == '/';
}

std::vector<std::string> FindFiles(const std::string& folder, const std::string& pattern) {
  std::vector<std::string> found;
  std::vector<std::string> names;
  if (!ReadNames(folder, names)) return found;
  std::vector<std::string> subfolders;
  for (const std::string& name : names) {
    if (IsOwnTemporaryName(name)) continue;
    const std::string path = Join(folder, name);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      subfolders.push_back(path);
    else if (S_ISREG(st.st_mode) && fnmatch(pattern.c_str(), name.c_str(), 0) == 0)
      found.push_back(path);
  }
  for (const std::string& subfolder : subfolders) {
    std::vector<std::string> below = FindFiles(subfolder, pattern);
    found.insert(found.end(), below.begin(), below.end());
  }
  return found;
}

}  // namespace platform
