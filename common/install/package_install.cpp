#include "common/install/package_install.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/pathcheck/safe_path.h"
#include "common/xUnzip/xUnzip.h"
#include "platform/file_tree.h"
#include "platform/read_file.h"
#include "platform/unique_fd.h"

namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

constexpr char kOwnPrefix[] = ".Kestrup-";
constexpr char kStagingPrefix[] = ".Kestrup-unpack-";
constexpr char kBackupPrefix[] = ".Kestrup-backup-";
constexpr char kJournal[] = ".Kestrup-journal";
constexpr char kJournalTemp[] = ".Kestrup-journal.tmp";
constexpr std::uint64_t kJournalLimit = 256ull << 20;
constexpr unsigned kHostUnix = 3;
constexpr unsigned kHostMacOsX = 19;

// One install: where its folders are and what it changes, all relative to the install
// folder. This is what the journal holds.
struct Plan {
  std::string staging;                // name of the staging folder
  std::string backup;                 // name of the backup folder
  std::vector<std::string> folders;   // folders to make, parents first
  std::vector<std::string> added;     // files new to the install
  std::vector<std::string> replaced;  // files that replace old ones
  bool done = false;                  // every file is in place and synced
};

std::string Join(const std::string& folder, const std::string& relative) {
  return relative.empty() ? folder : folder + "/" + relative;
}

bool Exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Flushes every file and folder of the install's file system to the disk.
bool SyncFileSystem(const std::string& folder) {
  const UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.valid() && syncfs(fd.get()) == 0;
}

// The path below the target folder that the extraction gives a stored entry name.
std::string ExtractedPath(std::string_view stored) {
  const std::string path = ToForwardSlashes(stored);
  std::string relative;
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view part = std::string_view(path).substr(start, slash - start);
    if (!part.empty() && part != ".") {
      if (!relative.empty()) relative += '/';
      relative += part;
    }
    start = slash + 1;
  }
  return relative;
}

// Entries made on systems without Unix modes (their files get a default mode).
std::set<std::string> EntriesWithoutMode(const std::string& archive) {
  std::set<std::string> entries;
  const unzFile zip = unzOpen64(archive.c_str());
  if (zip == nullptr) return entries;
  for (int moved = unzGoToFirstFile(zip); moved == UNZ_OK; moved = unzGoToNextFile(zip)) {
    unz_file_info64 info {};
    if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) break;
    std::string name(info.size_filename, '\0');
    if (unzGetCurrentFileInfo64(zip, &info, name.data(), name.size() + 1, nullptr, 0, nullptr, 0) != UNZ_OK) break;
    const unsigned host = static_cast<unsigned>(info.version >> 8);
    const bool has_mode = (host == kHostUnix || host == kHostMacOsX) && (info.external_fa >> 16) != 0;
    if (!has_mode) entries.insert(ExtractedPath(name));
  }
  unzClose(zip);
  return entries;
}

// A folder that gets or loses an entry must let this process write to it (judged with
// the effective ids and capabilities, as the renames will be).
bool Writable(const std::string& folder) {
  return faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// Compares the staged tree with the install and fills the plan. False when an entry
// cannot take its place: a file where a folder is or the reverse, a name of the
// updater's own, a folder that is not writable. Entries without a Unix mode that replace
// a file take that file's mode.
bool MakePlan(const std::string& install, const std::set<std::string>& without_mode, Plan& plan) {
  const std::string staging = Join(install, plan.staging);
  std::set<std::string> made;
  std::set<std::string> changed_folders;  // existing folders that get or lose entries
  std::error_code error;
  for (fs::recursive_directory_iterator it(staging, error), end; !error && it != end; it.increment(error)) {
    const std::string relative = it->path().lexically_relative(staging).string();
    if (StartsWith(relative, kOwnPrefix)) return false;
    const std::string target = Join(install, relative);
    struct stat staged {};
    struct stat old {};
    if (lstat(it->path().c_str(), &staged) != 0) return false;
    const bool exists = lstat(target.c_str(), &old) == 0;
    if (!exists && errno != ENOENT) return false;
    const std::string parent = fs::path(relative).parent_path().string();
    if (S_ISDIR(staged.st_mode)) {
      if (exists) {
        if (!S_ISDIR(old.st_mode)) return false;
        continue;
      }
      plan.folders.push_back(relative);
      made.insert(relative);
    } else if (S_ISREG(staged.st_mode)) {
      if (!exists) {
        plan.added.push_back(relative);
      } else if (S_ISDIR(old.st_mode)) {
        return false;
      } else {
        plan.replaced.push_back(relative);
        if (S_ISREG(old.st_mode) && without_mode.count(relative) != 0 &&
            chmod(it->path().c_str(), old.st_mode & 07777) != 0)
          return false;
      }
    } else {
      return false;
    }
    if (made.count(parent) == 0) changed_folders.insert(parent);
  }
  if (error) return false;
  return std::all_of(changed_folders.begin(), changed_folders.end(),
                     [&](const std::string& folder) { return Writable(Join(install, folder)); });
}

// Writes the journal through a synced temporary file renamed into place.
bool WriteJournal(const std::string& install, const Plan& plan) {
  std::string text;
  try {
    text = nlohmann::json{{"state", plan.done ? "done" : "moving"},
                          {"staging", plan.staging},
                          {"backup", plan.backup},
                          {"folders", plan.folders},
                          {"added", plan.added},
                          {"replaced", plan.replaced}}
               .dump();
  } catch (const nlohmann::json::exception&) {
    return false;  // a name that is not UTF-8
  }
  const std::string temp = Join(install, kJournalTemp);
  UniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  bool ok = fd.valid() && platform::WriteAll(fd.get(), text) && fsync(fd.get()) == 0;
  ok = fd.Close() && ok;
  ok = ok && rename(temp.c_str(), Join(install, kJournal).c_str()) == 0;
  if (!ok) unlink(temp.c_str());
  const UniqueFd folder(open(install.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return ok && folder.valid() && fsync(folder.get()) == 0;
}

bool ReadPaths(const nlohmann::json& list, std::vector<std::string>& paths) {
  if (!list.is_array()) return false;
  for (const auto& item : list) {
    if (!item.is_string() || !IsSafeRelativePath(item.get<std::string>())) return false;
    paths.push_back(item.get<std::string>());
  }
  return true;
}

enum class Journal { kNone, kRead, kUnreadable };

Journal ReadJournal(const std::string& install, Plan& plan) {
  const platform::FileContent content = platform::ReadRegularFile(Join(install, kJournal), kJournalLimit);
  if (content.error == ENOENT) return Journal::kNone;
  if (!content) return Journal::kUnreadable;
  const nlohmann::json journal = nlohmann::json::parse(content.bytes, nullptr, false);
  if (!journal.is_object()) return Journal::kUnreadable;
  const auto text = [&](const char* key) {
    const auto it = journal.find(key);
    return it != journal.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  plan.staging = text("staging");
  plan.backup = text("backup");
  plan.done = text("state") == "done";
  const bool names_ok = StartsWith(plan.staging, kStagingPrefix) && IsSafeName(plan.staging) &&
                        StartsWith(plan.backup, kBackupPrefix) && IsSafeName(plan.backup);
  if (!names_ok || !journal.contains("folders") || !journal.contains("added") || !journal.contains("replaced") ||
      !ReadPaths(journal["folders"], plan.folders) || !ReadPaths(journal["added"], plan.added) ||
      !ReadPaths(journal["replaced"], plan.replaced))
    return Journal::kUnreadable;
  return Journal::kRead;
}

// Makes the new folders, keeps a link to each old file in the backup and renames each new
// one into place: every path of the install names a whole file, old or new, throughout.
bool MoveIntoPlace(const std::string& install, const Plan& plan) {
  const std::string staging = Join(install, plan.staging);
  const std::string backup = Join(install, plan.backup);
  for (const std::string& folder : plan.folders) {
    struct stat staged {};
    if (lstat(Join(staging, folder).c_str(), &staged) != 0) return false;
    if (mkdir(Join(install, folder).c_str(), staged.st_mode & 07777) != 0) return false;
  }
  for (const std::string& file : plan.replaced) {
    // A kept link is what tells the rollback that the name may hold the new file; it
    // comes before the rename, and a link of a link is the link itself.
    const std::string kept = Join(backup, file);
    if (!platform::MakeFolders(fs::path(kept).parent_path().string(), 0700) ||
        linkat(AT_FDCWD, Join(install, file).c_str(), AT_FDCWD, kept.c_str(), 0) != 0 ||
        rename(Join(staging, file).c_str(), Join(install, file).c_str()) != 0)
      return false;
  }
  for (const std::string& file : plan.added)
    if (rename(Join(staging, file).c_str(), Join(install, file).c_str()) != 0) return false;
  return true;
}

// Puts every old file back, each renamed over its name in one step, and removes the new
// files and folders. False when something could not be undone (the journal and the
// backup then stay for the next recovery).
bool RollBack(const std::string& install, const Plan& plan) {
  const std::string staging = Join(install, plan.staging);
  const std::string backup = Join(install, plan.backup);
  bool ok = true;
  for (const std::string& file : plan.replaced) {
    // Without a kept file the name still holds the old one. A kept link to the very file
    // the name holds stays in the backup (renaming a file onto itself does nothing).
    const std::string kept = Join(backup, file);
    if (Exists(kept) && rename(kept.c_str(), Join(install, file).c_str()) != 0) ok = false;
  }
  for (const std::string& file : plan.added) {
    // Each file is either still staged or already in place (a rename is atomic).
    const std::string target = Join(install, file);
    if (!Exists(Join(staging, file)) && Exists(target) && unlink(target.c_str()) != 0) ok = false;
  }
  for (auto folder = plan.folders.rbegin(); folder != plan.folders.rend(); ++folder) {
    // A folder someone else has put files into stays.
    if (rmdir(Join(install, *folder).c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST)
      ok = false;
  }
  return SyncFileSystem(install) && ok;
}

// Removes what the install no longer needs, the journal last.
void Tidy(const std::string& install, const Plan& plan) {
  if (!plan.backup.empty()) platform::RemoveTree(Join(install, plan.backup));
  if (!plan.staging.empty()) platform::RemoveTree(Join(install, plan.staging));
  if (unlink(Join(install, kJournal).c_str()) == 0) SyncFileSystem(install);
}

// A fresh folder "<install>/<prefix>XXXXXX"; its name, or empty.
std::string MakeOwnFolder(const std::string& install, const char* prefix) {
  std::string path = Join(install, std::string(prefix) + "XXXXXX");
  if (!mkdtemp(path.data())) return {};
  return fs::path(path).filename().string();
}

// Staging and backup folders no journal speaks of, and a journal never renamed into place.
void RemoveLeftovers(const std::string& install) {
  DIR* folder = opendir(install.c_str());
  if (folder == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (StartsWith(name, kStagingPrefix) || StartsWith(name, kBackupPrefix) || name == kJournalTemp)
      names.push_back(name);
  }
  closedir(folder);
  for (const std::string& name : names) {
    if (name == kJournalTemp) {
      unlink(Join(install, name).c_str());
    } else {
      platform::RemoveTree(Join(install, name));
    }
  }
}

// Holds the install folder's lock: installs and recoveries of one folder take turns,
// in this process and in others (the lock is on the folder itself, so nothing is added
// to the install). On a file system without locks nothing is held.
class InstallLock {
 public:
  explicit InstallLock(const std::string& install)
      : folder_(open(install.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    while (folder_.valid() && flock(folder_.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  // False when the install folder cannot be opened.
  bool folder_found() const { return folder_.valid(); }

 private:
  UniqueFd folder_;  // closing it releases the lock
};

// RecoverInterruptedInstall with the lock held.
bool Recover(const std::string& install) {
  Plan plan;
  switch (ReadJournal(install, plan)) {
    case Journal::kNone:
      break;
    case Journal::kRead:
      if (!plan.done && !RollBack(install, plan)) return false;
      Tidy(install, plan);
      break;
    case Journal::kUnreadable:
      return false;  // the backup may hold old files: keep everything
  }
  RemoveLeftovers(install);
  return true;
}

}  // namespace

bool InstallPackage(const std::string& archive, const std::string& install_folder) {
  const InstallLock lock(install_folder);
  // An earlier install's journal is never written over: undone first, or nothing is done.
  if (!lock.folder_found() || !Recover(install_folder)) return false;
  Plan plan;
  plan.staging = MakeOwnFolder(install_folder, kStagingPrefix);
  if (plan.staging.empty()) return false;
  const bool staged = xUnzip::UnzipFile(archive, Join(install_folder, plan.staging)) != 0 &&
                      MakePlan(install_folder, EntriesWithoutMode(archive), plan) &&
                      !(plan.backup = MakeOwnFolder(install_folder, kBackupPrefix)).empty() &&
                      SyncFileSystem(install_folder) && WriteJournal(install_folder, plan);
  if (!staged) {
    Tidy(install_folder, plan);
    return false;
  }
  if (MoveIntoPlace(install_folder, plan) && SyncFileSystem(install_folder)) {
    plan.done = true;
    if (WriteJournal(install_folder, plan)) {
      Tidy(install_folder, plan);
      return true;
    }
    plan.done = false;
  }
  if (RollBack(install_folder, plan)) Tidy(install_folder, plan);
  return false;
}

bool RecoverInterruptedInstall(const std::string& install_folder) {
  const InstallLock lock(install_folder);
  return !lock.folder_found() || Recover(install_folder);
}
