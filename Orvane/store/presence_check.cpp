#include "Orvane/store/presence_check.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "Orvane/store/local_data_files.h"

namespace {

enum class Lookup { kFound, kMissing, kUndecided };

// relative looked up below the folder without crossing any link. Found: it exists and
// lies inside. Missing: a part of it does not exist (or is no folder) and no link came
// before that part. Undecided: a link on the way, or no openat2 here; the caller judges.
Lookup LookUpWithoutLinks(int folder, const std::string& relative) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof how);
  if (fd >= 0) {
    close(static_cast<int>(fd));
    return Lookup::kFound;
  }
  return errno == ENOENT || errno == ENOTDIR ? Lookup::kMissing : Lookup::kUndecided;
}

}  // namespace

PresenceCheck::PresenceCheck(std::string data_folder)
    : data_folder_(std::move(data_folder)),
      boundary_(data_folder_),
      folder_(data_folder_.empty() ? -1 : open(data_folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

bool PresenceCheck::Exists(const LocalDataStore::Place& place, const std::string& fileName) const {
  // The names as StoreFilePath takes them; the version folder itself for an empty name.
  if (data_folder_.empty() || !IsSafeName(place.appID) || NamesOwnTemporary(fileName)) return false;
  std::string relative = place.appID + "/" + std::to_string(place.version);
  if (!fileName.empty()) relative += "/" + fileName;
  if (!IsSafeRelativePath(relative)) return false;
  relative = ToForwardSlashes(relative);
  if (fileName.empty()) relative += '/';

  if (folder_.valid()) {
    const Lookup lookup = LookUpWithoutLinks(folder_.get(), relative);
    if (lookup != Lookup::kUndecided) return lookup == Lookup::kFound;
  }
  // Links on the way: where they lead must stay inside the data folder.
  const std::string path = data_folder_ + (data_folder_.back() == '/' ? "" : "/") + relative;
  struct stat status {};
  return boundary_.Contains(path) && stat(path.c_str(), &status) == 0;
}
