#include "platform/owned_entry.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/file_tree.h"

namespace platform {
namespace {

// The creation lock, held while this object lives (not when the folder cannot be opened).
class CreationLock {
 public:
  CreationLock(const std::string& lock_folder, int operation)
      : fd_(open(lock_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW)) {
    if (!fd_.valid()) return;
    while (flock(fd_.get(), operation) != 0) {
      if (errno != EINTR) {
        fd_.reset();
        return;
      }
    }
  }

 private:
  UniqueFd fd_;
};

// An open descriptor of the entry at path itself, links not followed (a link is nobody's).
UniqueFd OpenEntry(const std::string& path) {
  return UniqueFd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
}

// Removes a file, or a folder with everything in it; a link itself, never its target.
bool RemoveEntry(const std::string& path) {
  struct stat status {};
  const bool folder = lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
  return folder ? RemoveTree(path) : unlink(path.c_str()) == 0;
}

}  // namespace

OwnedEntry OwnedEntry::MakeFolder(const std::string& lock_folder, std::string name_template) {
  OwnedEntry entry;
  const CreationLock creating(lock_folder, LOCK_SH);
  if (!mkdtemp(name_template.data())) return entry;
  UniqueFd fd(open(name_template.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.valid() && flock(fd.get(), LOCK_SH) == 0) {
    entry.path_ = std::move(name_template);
    entry.lock_ = std::move(fd);
  } else {
    rmdir(name_template.c_str());
  }
  return entry;
}

OwnedEntry OwnedEntry::CreateFile(const std::string& lock_folder, const std::string& path, mode_t mode) {
  OwnedEntry entry;
  const CreationLock creating(lock_folder, LOCK_SH);
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return entry;
  if (flock(fd.get(), LOCK_SH) == 0) {
    entry.path_ = path;
    entry.lock_ = std::move(fd);
  } else {
    unlink(path.c_str());
  }
  return entry;
}

std::size_t RemoveUnowned(const std::string& lock_folder, const std::vector<std::string>& paths) {
  std::vector<std::string> unowned;
  {
    // No entry is half made while this is held: each one found unlocked has no owner.
    const CreationLock looking(lock_folder, LOCK_EX);
    for (const std::string& path : paths) {
      struct stat status {};
      if (lstat(path.c_str(), &status) != 0) continue;
      if (S_ISLNK(status.st_mode)) {
        unowned.push_back(path);
        continue;
      }
      const UniqueFd fd = OpenEntry(path);
      if (fd.valid() && flock(fd.get(), LOCK_EX | LOCK_NB) == 0) unowned.push_back(path);
    }
  }
  // Nobody takes an unowned entry over (owners make new ones): removed without the lock.
  std::size_t removed = 0;
  for (const std::string& path : unowned) {
    if (RemoveEntry(path)) ++removed;
  }
  return removed;
}

void RemoveInBackground(OwnedEntry entry) {
  if (!entry.valid()) return;
  // Shared with the thread, so that the entry is still here when no thread could be made.
  auto owned = std::make_shared<OwnedEntry>(std::move(entry));
  try {
    std::thread([owned] { RemoveEntry(owned->path()); }).detach();
  } catch (const std::system_error&) {
    RemoveEntry(owned->path());
  }
}

}  // namespace platform
