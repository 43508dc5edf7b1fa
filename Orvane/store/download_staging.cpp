/*
 * Manages the private staging area in the temporary folder where downloads are unpacked.
 * StagingFolder makes an owned "job-XXXXXX" folder inside a fixed-name root and removes that tree
 * when it ends. RemoveDownloadLeftovers gathers job folders and data-folder archive names and
 * removes only those no running program owns, using the lock path DownloadOwnersLock returns.
 * MoveContentInto moves an unpacked folder's entries into their destination.
 */
#include "Orvane/store/download_staging.h"

#include <dirent.h>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_move.h"
#include "platform/file_tree.h"

namespace {

// Appended directly to temp_folder, which must end with "/"; every function here derives the same
// root from it.
constexpr char kStagingFolderName[] = "64477803-FBE6-4513-8500-9298DB2358D1";

// The names in folder, without "." and ".."; nothing when it cannot be read.
std::optional<std::vector<std::string>> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  // Nothing is returned only when opendir fails; a readdir error just ends the loop with the names
  // read so far.
  if (!dir) return std::nullopt;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(dir);
  return names;
}

// "down_load_" with five digits or ASCII letters, then ".zip" or ".zip.tmp~".
bool IsDownloadArchiveName(std::string_view name) {
  constexpr std::string_view kPrefix = "down_load_";
  constexpr std::size_t kRandomLength = 5;
  // For example, "down_load_a1B2c.zip.tmp~" passes, but "down_load_ab.zip" fails because its five
  // characters "ab.zi" include a ".".
  if (!name.starts_with(kPrefix) || name.size() < kPrefix.size() + kRandomLength) return false;
  for (const char c : name.substr(kPrefix.size(), kRandomLength)) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  const std::string_view rest = name.substr(kPrefix.size() + kRandomLength);
  return rest == ".zip" || rest == ".zip.tmp~";
}

}  // namespace

std::string DownloadOwnersLock(const std::string& temp_folder) {
  const std::string root = temp_folder + kStagingFolderName;
  platform::MakeFolders(root, 0700);
  return root;
}

StagingFolder::StagingFolder(const std::string& temp_folder) {
  if (temp_folder.empty()) return;
  const std::string root = temp_folder + kStagingFolderName;
  // When the root cannot be made, folder_ is left unset, so path() is empty and the destructor
  // removes nothing.
  if (!platform::MakeFolders(root, 0700)) return;
  folder_ = platform::OwnedEntry::MakeFolder(DownloadOwnersLock(temp_folder), root + "/job-XXXXXX");
}

StagingFolder::~StagingFolder() {
  // Only a valid entry is removed, so a failed construction never touches the staging root.
  if (folder_.valid()) platform::RemoveTree(folder_.path());
}

std::size_t RemoveDownloadLeftovers(const std::string& temp_folder, const std::string& data_folder) {
  if (temp_folder.empty()) return 0;
  std::vector<std::string> leftovers;
  const std::string root = temp_folder + kStagingFolderName;
  for (const std::string& name : FolderNames(root).value_or(std::vector<std::string>())) {
    if (name.starts_with("job-")) leftovers.push_back(root + "/" + name);
  }
  for (const std::string& name : FolderNames(data_folder).value_or(std::vector<std::string>())) {
    if (IsDownloadArchiveName(name)) leftovers.push_back(data_folder + "/" + name);
  }
  // With nothing found, the owner lock is not taken, and the root is not re-created just to be
  // checked.
  if (leftovers.empty()) return 0;
  return platform::RemoveUnowned(DownloadOwnersLock(temp_folder), leftovers);
}

bool MoveContentInto(const std::string& folder, const std::string& destination) {
  const std::optional<std::vector<std::string>> names = FolderNames(folder);
  if (!names || !platform::MakeFolders(destination)) return false;
  bool all = true;
  // The move comes before "&&" so that one failure does not skip the remaining entries; all only
  // records that something failed.
  for (const std::string& name : *names) all = platform::MovePath(folder + "/" + name, destination + "/" + name) && all;
  return all;
}
