#include "Orvane/store/download_staging.h"

#include <dirent.h>
#include <stdlib.h>

#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_move.h"
#include "platform/file_tree.h"

namespace {

constexpr char kStagingFolderName[] = "64477803-FBE6-4513-8500-9298DB2358D1";

}  // namespace

StagingFolder::StagingFolder(const std::string& temp_folder) {
  if (temp_folder.empty()) return;
  const std::string root = temp_folder + kStagingFolderName;
  if (!platform::MakeFolders(root, 0700)) return;
  std::string folder = root + "/job-XXXXXX";
  if (mkdtemp(folder.data())) path_ = std::move(folder);
}

StagingFolder::~StagingFolder() {
  if (!path_.empty()) platform::RemoveTree(path_);
}

bool MoveContentInto(const std::string& folder, const std::string& destination) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return false;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(dir);
  if (!platform::MakeFolders(destination)) return false;
  bool all = true;
  for (const std::string& name : names) all = platform::MovePath(folder + "/" + name, destination + "/" + name) && all;
  return all;
}
