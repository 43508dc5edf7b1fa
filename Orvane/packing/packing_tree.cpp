#include "Orvane/packing/packing_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "common/logging/logging.h"
#include "platform/temp_file.h"

namespace {

std::string Unreadable(const std::string& path, int error) {
  return "cannot read " + path + ": " + std::strerror(error);
}

// Both paths real (no links, no "." or ".." components).
bool IsSameOrBelow(const std::string& path, const std::string& folder) {
  if (folder == "/") return true;
  return path == folder || (path.starts_with(folder) && path[folder.size()] == '/');
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The path with every link resolved; errno set when there is none.
std::optional<std::string> RealPath(const std::string& path) {
  const std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

}  // namespace

PackingTree::PackingTree(std::string root, std::stop_token stop) : root_(std::move(root)), stop_(std::move(stop)) {}

PackingTree::~PackingTree() {
  if (!finished_) return;
  for (const Mirrored& folder : mirrored_) {
    const mode_t mode = folder.source.st_mode & 07777;
    if ((mode & S_IRWXU) != S_IRWXU) chmod(folder.path.c_str(), mode | S_IRWXU);
  }
}

bool PackingTree::MakeParents(const std::string& stored) {
  for (std::size_t slash = stored.find('/'); slash != std::string::npos; slash = stored.find('/', slash + 1)) {
    if (mkdir((root_ + "/" + stored.substr(0, slash)).c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

std::string PackingTree::StagePath(const std::string& stored) {
  return MakeParents(stored) ? root_ + "/" + stored : std::string();
}

// An entry staged or linked before is there already.
bool PackingTree::Link(const std::string& target, const std::string& stored, std::string& failure) const {
  const std::string path = root_ + "/" + stored;
  if (symlink(target.c_str(), path.c_str()) == 0 || errno == EEXIST) return true;
  failure = "cannot stage " + path + ": " + std::strerror(errno);
  return false;
}

PackingTree::Result PackingTree::Add(const std::string& source, const std::string& stored,
                                     const std::string& bound_path, std::string& failure) {
  const std::optional<std::string> bound = RealPath(bound_path);
  if (!bound) {
    failure = Unreadable(bound_path, errno);
    return Result::kFailed;
  }
  struct stat status {};
  const std::optional<std::string> real = RealPath(source);
  if (!real || stat(real->c_str(), &status) != 0) {
    failure = Unreadable(source, errno);
    return Result::kFailed;
  }
  if (!IsSameOrBelow(*real, *bound)) {
    ORV_LOG("zip", "left out %s: a link out of %s", source.c_str(), bound->c_str());
    return Result::kLeftOut;
  }
  if (!MakeParents(stored)) {
    failure = "cannot stage " + root_ + "/" + stored + ": " + std::strerror(errno);
    return Result::kFailed;
  }
  if (S_ISREG(status.st_mode)) return Link(*real, stored, failure) ? Result::kDone : Result::kFailed;
  if (!S_ISDIR(status.st_mode)) {
    ORV_LOG("zip", "left out %s: not a regular file", source.c_str());
    return Result::kLeftOut;
  }
  std::vector<struct stat> open;
  return Mirror(*real, status, stored, *bound, open, failure);
}

PackingTree::Result PackingTree::Mirror(const std::string& folder, const struct stat& status,
                                        const std::string& stored, const std::string& bound,
                                        std::vector<struct stat>& open, std::string& failure) {
  const std::string path = root_ + "/" + stored;
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    failure = "cannot stage " + path + ": " + std::strerror(errno);
    return Result::kFailed;
  }
  mirrored_.push_back({path, status});
  // The names first, so that one folder is open at a time whatever the depth.
  std::vector<std::string> names;
  {
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    if (!dir) {
      failure = Unreadable(folder, errno);
      return Result::kFailed;
    }
    errno = 0;
    while (const dirent* entry = readdir(dir.get())) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
      errno = 0;
    }
    if (errno != 0) {
      failure = Unreadable(folder, errno);
      return Result::kFailed;
    }
  }
  open.push_back(status);
  Result result = Result::kDone;
  for (const std::string& name : names) {
    if (stop_.stop_requested()) {
      result = Result::kStopped;
      break;
    }
    result = AddEntry(folder, name, stored + "/" + name, bound, open, failure);
    if (result != Result::kDone) break;
  }
  open.pop_back();
  return result;
}

PackingTree::Result PackingTree::AddEntry(const std::string& folder, const std::string& name, const std::string& stored,
                                          const std::string& bound, std::vector<struct stat>& open,
                                          std::string& failure) {
  const std::string path = folder + "/" + name;
  if (platform::IsOwnTemporaryName(name)) {
    ORV_LOG("zip", "left out %s: a temporary file of the program", path.c_str());
    return Result::kDone;
  }
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) {
    failure = Unreadable(path, errno);
    return Result::kFailed;
  }
  std::string target = path;
  if (S_ISLNK(status.st_mode)) {
    if (stat(path.c_str(), &status) != 0) {
      if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
        failure = Unreadable(path, errno);
        return Result::kFailed;
      }
      ORV_LOG("zip", "left out %s: %s", path.c_str(), errno == ELOOP ? "a link round a loop" : "a link to nothing");
      return Result::kDone;
    }
    const std::optional<std::string> real = RealPath(path);
    if (!real) {
      failure = Unreadable(path, errno);
      return Result::kFailed;
    }
    if (!IsSameOrBelow(*real, bound)) {
      ORV_LOG("zip", "left out %s: a link out of %s", path.c_str(), bound.c_str());
      return Result::kDone;
    }
    // A link to the folder that holds it, or to one above it, would be packed within itself.
    if (S_ISDIR(status.st_mode) && IsSameOrBelow(folder, *real)) {
      ORV_LOG("zip", "left out %s: a link round a loop", path.c_str());
      return Result::kDone;
    }
    target = *real;
  }
  if (S_ISREG(status.st_mode)) return Link(target, stored, failure) ? Result::kDone : Result::kFailed;
  if (!S_ISDIR(status.st_mode)) {
    ORV_LOG("zip", "left out %s: not a regular file", path.c_str());
    return Result::kDone;
  }
  // A folder already open on the way here (met through links or mounts): a loop.
  if (std::any_of(open.begin(), open.end(), [&](const struct stat& above) { return SameFile(above, status); })) {
    ORV_LOG("zip", "left out %s: a link round a loop", path.c_str());
    return Result::kDone;
  }
  return Mirror(target, status, stored, bound, open, failure);
}

void PackingTree::Finish() {
  finished_ = true;
  for (const Mirrored& folder : mirrored_) {
    const timespec times[2] = {folder.source.st_atim, folder.source.st_mtim};
    utimensat(AT_FDCWD, folder.path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    chmod(folder.path.c_str(), folder.source.st_mode & 07777);
  }
}
