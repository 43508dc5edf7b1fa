#include "Orvane/app/data_root.h"

#include <unistd.h>

#include <vector>

#include "common/misctools/misctools.h"
#include "common/settings/settings.h"
#include "platform/xdg_dirs.h"

namespace {

constexpr char kDefaultAlias[] = "lumoraaipf";
constexpr char kDefaultRootName[] = "LumoraAiDev";

std::string WithSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

std::string RootFolderOn(const std::string& mount_point, const std::string& alias) {
  std::string mount = mount_point;
  if (!mount.empty() && mount.back() == '/') mount.pop_back();
  return mount + "/" + (alias == kDefaultAlias ? kDefaultRootName : alias);
}

bool IsUnder(const std::string& path, const std::string& folder) {
  return path == folder || path.rfind(folder + "/", 0) == 0;
}

// Where the desktop mounts sticks and external disks for the user.
bool IsDesktopMedia(const std::string& mount_point) {
  return IsUnder(mount_point, "/media") || IsUnder(mount_point, "/run/media");
}

// The user can use the folder the rule would make: it is a folder they may write, or it
// is missing and its mount point lets them make it.
bool CanMakeRootFolder(const std::string& folder, const std::string& mount_point,
                       const platform::MountSource& mounts) {
  if (mounts.access_path(folder.c_str(), F_OK) == 0) return mounts.access_path(folder.c_str(), W_OK | X_OK) == 0;
  return mounts.access_path(mount_point.c_str(), W_OK | X_OK) == 0;
}

// The candidate with the most free space; on equal space the one holding the Documents
// folder, else the first in the mount table. Null when none.
const platform::Volume* LargestCandidate(const std::vector<platform::Volume>& volumes,
                                         const std::string& documents_mount, const std::string& alias,
                                         const platform::MountSource& mounts) {
  const platform::Volume* best = nullptr;
  for (const platform::Volume& volume : volumes) {
    const bool holds_documents = volume.mount_point == documents_mount;
    if (!holds_documents &&
        (volume.removable || IsDesktopMedia(volume.mount_point) ||
         !CanMakeRootFolder(RootFolderOn(volume.mount_point, alias), volume.mount_point, mounts))) {
      continue;
    }
    if (!best || volume.free_bytes > best->free_bytes || (volume.free_bytes == best->free_bytes && holds_documents)) {
      best = &volume;
    }
  }
  return best;
}

}  // namespace

DataFolders MakeDataFolders(const std::string& data_root) {
  DataFolders folders{data_root + "orvane", data_root + "models", data_root + "assets"};
  for (const std::string& folder : {folders.data, folders.models, folders.assets, folders.assets + "/kivard"}) {
    CreateDirectoryTree(folder);
  }
  return folders;
}

DataRootSources DataRootSources::System() {
  DataRootSources sources;
  sources.read_project_path = [] { return ReadProjectPathSetting(); };
  sources.write_project_path = [](const std::string& value) { return WriteProjectPathSetting(value); };
  sources.documents_folder = [] { return GetDocumentsDirectory(); };
  sources.home_folder = [] { return platform::HomeFolder(); };
  return sources;
}

std::string SettleDataRoot(const std::string& alias, const DataRootSources& sources) {
  const std::string stored = sources.read_project_path();
  if (!stored.empty()) return stored;

  std::string root = sources.documents_folder();
  if (root.empty()) root = sources.home_folder();
  root = WithSlash(root);

  const std::vector<platform::Volume> volumes = platform::ListLocalVolumes(sources.mounts);
  const std::string documents_mount = platform::MountPointContaining(root, platform::ReadMounts(sources.mounts));
  const platform::Volume* largest = LargestCandidate(volumes, documents_mount, alias, sources.mounts);
  // With no candidate at all the root stays the Documents folder.
  if (largest && largest->mount_point != documents_mount) root = RootFolderOn(largest->mount_point, alias) + "/";
  sources.write_project_path(root);
  return root;
}
