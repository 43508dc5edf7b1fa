#include "Orvane/packing/packable_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <set>
#include <utility>

#include "common/logging/logging.h"

namespace {

using FolderId = std::pair<dev_t, ino_t>;

void Walk(const std::string& folder, const std::string& stored, std::set<FolderId>& open_folders,
          std::vector<std::string>& unpackable) {
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  if (!dir) return;  // 7-Zip reports an unreadable folder itself
  while (const dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    const std::string stored_path = stored + "/" + name;
    struct stat status {};
    const bool found = stat(path.c_str(), &status) == 0;
    if (found && S_ISREG(status.st_mode)) continue;
    if (found && S_ISDIR(status.st_mode)) {
      const FolderId id{status.st_dev, status.st_ino};
      if (open_folders.insert(id).second) {
        Walk(path, stored_path, open_folders, unpackable);
        open_folders.erase(id);
      }
      continue;
    }
    ORV_LOG("zip", "left out %s: not a regular file", path.c_str());
    unpackable.push_back(stored_path);
  }
}

}  // namespace

PackableKind KindOf(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return PackableKind::kOther;
  if (S_ISREG(status.st_mode)) return PackableKind::kFile;
  return S_ISDIR(status.st_mode) ? PackableKind::kFolder : PackableKind::kOther;
}

std::vector<std::string> UnpackableBelow(const std::string& folder, const std::string& stored_prefix) {
  std::vector<std::string> unpackable;
  struct stat status {};
  if (stat(folder.c_str(), &status) != 0) return unpackable;
  std::set<FolderId> open_folders = {{status.st_dev, status.st_ino}};
  Walk(folder, stored_prefix, open_folders, unpackable);
  return unpackable;
}
