/*
 * Free functions that wrap platform calls to end the parent process, delete trees, clear old
 * downloads, start programs and turn a download into an installer; none of them keeps state.
 * MakeInstaller renames a download to the name InstallerPathFor gives it, and that path is what
 * StartInstaller expects.
 */
#include "updater/install_steps.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "common/misctools/misctools.h"
#include "platform/file_move.h"
#include "platform/file_tree.h"
#include "platform/proc_scan.h"
#include "platform/spawn.h"

namespace {

// What CreateUniqueTempFile(temp folder, "zip") and the download beside it are named.
constexpr const char* kDownloadPatterns[] = {"zip??????.tmp", "zip??????.tmp.tmp~"};
constexpr char kInstallerSuffix[] = ".exe";

void ReportStartFailure(int result) {
  std::fprintf(stderr, "ShellExecuteEx failed with error: %d\n", -result);
}

}  // namespace

bool EndParentIfMainProgram(const UpdaterPlaces& places) {
  // Ids of 1 or below are refused before any name check is made.
  if (places.parent <= 1) return false;
  return platform::KillProcessIfNamed(places.parent, places.mainProgramName);
}

bool DeleteDirectory(const std::string& folder) { return platform::RemoveTree(folder); }

void RemoveLeftoverDownloads(const std::string& temp_folder) {
  DIR* folder = opendir(temp_folder.c_str());
  if (folder == nullptr) return;
  std::vector<std::string> leftovers;
  // Matching names are gathered first and only unlinked after closedir, so the folder is not
  // changed while it is being read. FNM_PERIOD makes a leading dot match only a literal dot.
  while (const dirent* entry = readdir(folder)) {
    for (const char* pattern : kDownloadPatterns)
      if (fnmatch(pattern, entry->d_name, FNM_PERIOD) == 0) leftovers.emplace_back(entry->d_name);
  }
  closedir(folder);
  // A slash is added only when one is missing: "/tmp" gives "/tmp/zip123456.tmp".
  const std::string prefix = temp_folder.empty() || temp_folder.back() == '/' ? temp_folder : temp_folder + "/";
  // unlink failures are ignored; a file that cannot be removed stays for a later run.
  for (const std::string& name : leftovers) unlink((prefix + name).c_str());
}

void LaunchMainApp(const UpdaterPlaces& places) {
  const std::string program = places.InstallFolder() + "/" + places.mainProgramName;
  const int result = platform::SpawnDetached({program}, "");
  // The negated result is printed, so -2 is written as 2.
  if (result < 0) ReportStartFailure(result);
}

bool StartInstaller(const std::string& path) { return platform::SpawnDetached({path}, "") >= 0; }

std::string InstallerPathFor(const std::string& downloaded) { return downloaded + kInstallerSuffix; }

bool MakeInstaller(const std::string& downloaded) {
  const std::string installer = InstallerPathFor(downloaded);
  if (!platform::MovePath(downloaded, installer)) return false;
  struct stat info {};
  // The permission bits are kept and the owner's execute bit is added, so 0600 becomes 0700. The
  // result is also false when stat or chmod fails, and then the file has already been renamed.
  return stat(installer.c_str(), &info) == 0 && chmod(installer.c_str(), (info.st_mode & 07777) | S_IXUSR) == 0;
}
