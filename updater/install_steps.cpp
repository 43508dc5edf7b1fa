#include "updater/install_steps.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/misctools/misctools.h"
#include "common/xUnzip/xUnzip.h"
#include "platform/file_move.h"
#include "platform/file_tree.h"
#include "platform/proc_scan.h"
#include "platform/spawn.h"

namespace {

constexpr char kStagingPattern[] = "/.Kestrup-unpack-XXXXXX";
constexpr char kInstallerSuffix[] = ".exe";

void ReportStartFailure(int result) {
  std::fprintf(stderr, "ShellExecuteEx failed with error: %d\n", -result);
}

// True when every staged entry can take its place: no folder where the install has a
// file (or a link) and no file where it has a folder.
bool FitsInstall(const std::string& staging, const std::string& install_folder) {
  namespace fs = std::filesystem;
  std::error_code error;
  for (fs::recursive_directory_iterator it(staging, error), end; !error && it != end; it.increment(error)) {
    const fs::path relative = it->path().lexically_relative(staging);
    std::error_code status_error;
    const fs::file_status target = fs::symlink_status(fs::path(install_folder) / relative, status_error);
    if (target.type() == fs::file_type::not_found) continue;
    if (status_error) return false;
    const bool staged_folder = it->is_directory(status_error);
    if (status_error || staged_folder != fs::is_directory(target)) return false;
  }
  return !error;
}

}  // namespace

void KillProcessByName(const std::string& name) { platform::KillProcessesByName(name); }

bool EndParentIfMainProgram(const UpdaterPlaces& places) {
  if (places.parent <= 1) return false;
  return platform::KillProcessIfNamed(places.parent, places.mainProgramName);
}

bool DeleteDirectory(const std::string& folder) { return platform::RemoveTree(folder); }

bool InstallPackage(const std::string& archive, const std::string& install_folder) {
  std::string staging = install_folder + kStagingPattern;
  if (!mkdtemp(staging.data())) return false;
  const bool installed = xUnzip::UnzipFile(archive, staging) != 0 && FitsInstall(staging, install_folder) &&
                         platform::MovePath(staging, install_folder);
  platform::RemoveTree(staging);  // what a failed phase left behind
  return installed;
}

void LaunchMainApp(const UpdaterPlaces& places) {
  const std::string program = places.InstallFolder() + "/" + places.mainProgramName;
  const int result = platform::SpawnDetached({program}, "");
  if (result < 0) ReportStartFailure(result);
}

bool StartInstaller(const std::string& path) { return platform::SpawnDetached({path}, "") >= 0; }

std::string InstallerPathFor(const std::string& downloaded) { return downloaded + kInstallerSuffix; }

bool MakeInstaller(const std::string& downloaded) {
  const std::string installer = InstallerPathFor(downloaded);
  if (!platform::MovePath(downloaded, installer)) return false;
  struct stat info {};
  return stat(installer.c_str(), &info) == 0 && chmod(installer.c_str(), (info.st_mode & 07777) | S_IXUSR) == 0;
}
