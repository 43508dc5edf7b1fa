#include "Orvane/app/data_root.h"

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

// The writable local file system with the most free space; on equal space the one
// holding the Documents folder, else the first in the mount table. Null when none.
const platform::Volume* LargestVolume(const std::vector<platform::Volume>& volumes,
                                      const std::string& documents_mount) {
  const platform::Volume* best = nullptr;
  for (const platform::Volume& volume : volumes) {
    if (!best || volume.free_bytes > best->free_bytes ||
        (volume.free_bytes == best->free_bytes && volume.mount_point == documents_mount)) {
      best = &volume;
    }
  }
  return best;
}

}  // namespace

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

  const std::vector<platform::Volume> volumes = platform::ListWritableLocalVolumes(sources.mounts);
  const std::string documents_mount = platform::MountPointContaining(root, platform::ReadMounts(sources.mounts));
  const platform::Volume* largest = LargestVolume(volumes, documents_mount);
  // With no candidate at all the root stays the Documents folder.
  if (largest && largest->mount_point != documents_mount) {
    std::string mount = largest->mount_point;
    if (!mount.empty() && mount.back() == '/') mount.pop_back();
    root = mount + "/" + (alias == kDefaultAlias ? kDefaultRootName : alias) + "/";
  }
  sources.write_project_path(root);
  return root;
}
