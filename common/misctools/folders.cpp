// Where the program's folders are on this system.

#include <sys/stat.h>
#include <unistd.h>

#include "common/misctools/misctools.h"
#include "platform/file_tree.h"
#include "platform/proc_scan.h"
#include "platform/temp_file.h"
#include "platform/xdg_dirs.h"

namespace {

// Empty text stays empty, so a failed lookup is never turned into "/"; "/home/u/.config" gives
// "/home/u/.config/".
std::string WithSlash(const std::string& folder) {
  if (folder.empty() || folder.back() == '/') return folder;
  return folder + "/";
}

}  // namespace

std::string GetAppDirectory() {
  std::string folder;
  // The parent keeps its trailing separator, so the folder already ends with "/".
  if (!GetParentDirectory(platform::ProcessExecutablePath(getpid()), folder)) return {};
  return folder;
}

std::string GetTempDirectory() {
  const std::string cache = platform::CacheHome();
  if (cache.empty()) return {};
  // WithSlash keeps a cache path that already ends with "/" from gaining a second one.
  const std::string folder = WithSlash(cache) + "LumoraAiDev/Temp";
  return platform::EnsurePrivateFolder(folder) ? folder + "/" : std::string();
}

std::string GetLocalAppDataDirectory() {
  const std::string folder = platform::ConfigHome();
  // The folder is made with mode 0700 when missing; failure gives empty text.
  return platform::MakeFolders(folder, 0700) ? WithSlash(folder) : std::string();
}

std::string GetDocumentsDirectory() {
  const std::string folder = platform::DocumentsFolder();
  return platform::MakeFolders(folder) ? WithSlash(folder) : std::string();
}


std::string GetArchiverPath(const std::string& program_folder) {
  if (!program_folder.empty()) {
    // The name is appended directly, so program_folder must already end with "/".
    const std::string beside = program_folder + kArchiverName;
    struct stat status {};
    // stat follows a link to its target; any one of the three execute bits is enough.
    if (stat(beside.c_str(), &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 0111) != 0) return beside;
  }
  return kSystemArchiverPath;
}
