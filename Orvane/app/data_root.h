#pragma once
// The data root: the folder under which the program keeps its project data. Chosen once,
// on the first start, and stored as "project_path" in "global.ini"; later starts use the
// stored value unchanged.

#include <functional>
#include <string>

#include "platform/mounts.h"

struct DataRootSources {
  std::function<std::string()> read_project_path;               // ReadProjectPathSetting
  std::function<bool(const std::string&)> write_project_path;   // WriteProjectPathSetting
  std::function<std::string()> documents_folder;                // GetDocumentsDirectory
  std::function<std::string()> home_folder;                     // when Documents is unknown
  platform::MountSource mounts;

  // The program's own settings, folders and mount table.
  static DataRootSources System();
};

// The stored "project_path" when there is one. Otherwise the Documents folder, unless
// another fixed local disk has more free space: then "<mount point>/<alias>/" there
// ("<mount point>/LumoraAiDev/" for the alias "lumoraaipf"). A disk counts when it is
// not removable, not mounted under /media or /run/media (where the desktop mounts
// sticks and external disks), and the user can make that folder (it is writable, or
// missing under a writable mount point); the file system holding Documents always
// counts. The choice is stored. The result ends with "/" unless a stored value does not.
std::string SettleDataRoot(const std::string& alias, const DataRootSources& sources);

// The folders under a data root (which ends with "/"): the data folder "<root>orvane", the
// models folder "<root>models" and the assets folder "<root>assets".
struct DataFolders {
  std::string data;
  std::string models;
  std::string assets;
};

// The folders of data_root, each created with its parents, and the map-markup tool's
// folder "<root>assets/kivard" with them (a failure shows later, where a folder is used).
DataFolders MakeDataFolders(const std::string& data_root);
