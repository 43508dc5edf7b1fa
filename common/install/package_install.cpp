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
#include <cstring>
#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/pathcheck/safe_path.h"
#include "common/xUnzip/xUnzip.h"
#include "platform/beneath.h"
#include "platform/file_tree.h"
#include "platform/read_file.h"
#include "platform/unique_fd.h"

namespace {

namespace fs = std::filesystem;
using platform::EntryBeneath;
using platform::LocateBeneath;
using platform::OpenFolderBeneath;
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

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Nobody but this user may change it: the effective user owns it and neither its group
// nor others may write to it.
bool OnlyOursToChange(const struct stat& status) {
  return status.st_uid == geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Flushes every file and folder of the install's file system to the disk.
bool SyncFileSystem(int install) { return syncfs(install) == 0; }

// The entry's status without following a link at its name; false when it is missing
// (or cannot be looked at).
bool StatusAt(const EntryBeneath& entry, struct stat& status) {
  return entry.found_way() && fstatat(entry.folder.get(), entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

bool ExistsAt(const EntryBeneath& entry) {
  struct stat status {};
  return StatusAt(entry, status);
}

// The install folder, open and locked: installs and recoveries of one folder take turns,
// in this process and in others (the lock is on the folder itself, so nothing is added to
// the install). On a file system without locks nothing is held. Every path of an install
// is found from this descriptor.
class InstallFolder {
 public:
  explicit InstallFolder(const std::string& path)
      : path_(path), fd_(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    while (fd_.valid() && flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  // False when the install folder cannot be opened.
  bool found() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  UniqueFd fd_;  // closing it releases the lock
};

// A staging or backup folder of the install folder, opened when it is a real folder (not
// a link) of this user that nobody else may change. Invalid with errno ENOENT when it is
// missing, EPERM when it is there but not to be trusted.
UniqueFd OpenOwnFolder(int install, const std::string& name) {
  UniqueFd folder(openat(install, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) {
    if (errno != ENOENT) errno = EPERM;
    return folder;
  }
  struct stat status {};
  if (fstat(folder.get(), &status) != 0 || !OnlyOursToChange(status)) {
    errno = EPERM;
    return UniqueFd();
  }
  return folder;
}

// The path under which other code reaches an open folder: the very folder, whatever
// happens to its name meanwhile.
std::string PathOf(const UniqueFd& folder) { return "/proc/self/fd/" + std::to_string(folder.get()); }

// The install folder with the staging and backup folders of one install, open.
struct OpenInstall {
  explicit OpenInstall(int install_fd) : install(install_fd) {}

  const int install;
  UniqueFd staging;  // invalid when missing
  UniqueFd backup;   // invalid when missing
};

// Makes the folders of `relative` below the open folder (mode less the umask), none of
// them a link, and opens the last one.
UniqueFd MakeFoldersBeneath(int folder, const std::string& relative, mode_t mode) {
  UniqueFd current = OpenFolderBeneath(folder, "");
  for (std::size_t start = 0; current.valid() && start < relative.size();) {
    const std::size_t slash = std::min(relative.find('/', start), relative.size());
    const std::string name = relative.substr(start, slash - start);
    if (mkdirat(current.get(), name.c_str(), mode) != 0 && errno != EEXIST) return UniqueFd();
    current = OpenFolderBeneath(current.get(), name);
    start = slash + 1;
  }
  return current;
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
bool Writable(int install, const std::string& folder) {
  const UniqueFd fd = OpenFolderBeneath(install, folder);
  return fd.valid() && faccessat(fd.get(), ".", W_OK | X_OK, AT_EACCESS) == 0;
}

// Compares the staged tree with the install and fills the plan. False when an entry
// cannot take its place: a file where a folder is or the reverse, a link in its place or
// on its way, a name of the updater's own, a folder that is not writable. Entries without
// a Unix mode that replace a file take that file's mode.
bool MakePlan(const OpenInstall& open, const std::set<std::string>& without_mode, Plan& plan) {
  const std::string staging = PathOf(open.staging);
  std::set<std::string> made;
  std::set<std::string> changed_folders;  // existing folders that get or lose entries
  std::error_code error;
  for (fs::recursive_directory_iterator it(staging, error), end; !error && it != end; it.increment(error)) {
    const std::string relative = it->path().lexically_relative(staging).string();
    if (StartsWith(relative, kOwnPrefix)) return false;
    struct stat staged {};
    struct stat old {};
    if (lstat(it->path().c_str(), &staged) != 0) return false;
    const EntryBeneath target = LocateBeneath(open.install, relative);
    // A missing folder on the way is one the plan makes (parents come first).
    if (!target.found_way() && target.error != ENOENT) return false;
    const bool exists = StatusAt(target, old);
    if (!exists && target.found_way() && errno != ENOENT) return false;
    if (exists && S_ISLNK(old.st_mode)) return false;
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
                     [&](const std::string& folder) { return Writable(open.install, folder); });
}

// Writes the journal through a synced temporary file of its own making renamed into
// place (a temporary file someone else left there stops the install).
bool WriteJournal(int install, const Plan& plan) {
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
  UniqueFd fd(openat(install, kJournalTemp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return false;
  bool ok = platform::WriteAll(fd.get(), text) && fsync(fd.get()) == 0;
  ok = fd.Close() && ok;
  ok = ok && renameat(install, kJournalTemp, install, kJournal) == 0;
  if (!ok) unlinkat(install, kJournalTemp, 0);
  return ok && fsync(install) == 0;
}

// A path of the journal: one the install could have written, and none of the updater's
// own names.
bool ReadPaths(const nlohmann::json& list, std::vector<std::string>& paths) {
  if (!list.is_array()) return false;
  for (const auto& item : list) {
    if (!item.is_string()) return false;
    const std::string path = item.get<std::string>();
    if (!IsSafeRelativePath(path) || StartsWith(path, kOwnPrefix)) return false;
    paths.push_back(path);
  }
  return true;
}

enum class Journal { kNone, kRead, kRefused };

// Reads the journal, trusting it only when it is a plain file of this user that nobody
// else may change. kRefused with the reason in `problem` otherwise, and when it cannot be
// read or makes no sense.
Journal ReadJournal(int install, Plan& plan, std::string& problem) {
  const UniqueFd fd(openat(install, kJournal, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat status {};
  if (!fd.valid() && errno == ENOENT) return Journal::kNone;
  const bool opened = fd.valid() && fstat(fd.get(), &status) == 0;
  if (!opened && errno != ELOOP) {
    problem = std::string("the install journal cannot be opened: ") + std::strerror(errno);
    return Journal::kRefused;
  }
  if (!opened || !S_ISREG(status.st_mode) || status.st_nlink != 1 || !OnlyOursToChange(status)) {
    problem = "the install journal is not a file of this user that only this user may change";
    return Journal::kRefused;
  }
  const platform::FileContent content = platform::ReadOpenRegularFile(fd.get(), kJournalLimit);
  if (!content) {
    problem = std::string("the install journal cannot be read: ") + std::strerror(content.error);
    return Journal::kRefused;
  }
  const nlohmann::json journal = nlohmann::json::parse(content.bytes, nullptr, false);
  problem = "the install journal is damaged";
  if (!journal.is_object()) return Journal::kRefused;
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
    return Journal::kRefused;
  problem.clear();
  return Journal::kRead;
}

// True when the entry at `relative` below `folder` is reached without a link and is no
// link itself, or is missing (it, or a folder on its way). An invalid folder holds nothing.
bool ReachedWithoutLinks(const UniqueFd& folder, const std::string& relative) {
  if (!folder.valid()) return true;
  const EntryBeneath entry = LocateBeneath(folder.get(), relative);
  if (!entry.found_way()) return entry.error == ENOENT;
  struct stat status {};
  if (fstatat(entry.folder.get(), entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  return !S_ISLNK(status.st_mode);
}

// Opens the journal's staging and backup folders and checks every path it names, before
// anything is changed; the reason when the journal is not to be trusted.
std::string OpenJournalFolders(const Plan& plan, OpenInstall& open) {
  open.staging = OpenOwnFolder(open.install, plan.staging);
  if (!open.staging.valid() && errno != ENOENT)
    return "the staging folder the install journal names is not a folder of this user that only this user may change";
  open.backup = OpenOwnFolder(open.install, plan.backup);
  if (!open.backup.valid() && errno != ENOENT)
    return "the backup folder the install journal names is not a folder of this user that only this user may change";
  const UniqueFd install(OpenFolderBeneath(open.install, ""));
  const auto all_reached = [&](const UniqueFd& folder, const std::vector<std::string>& paths) {
    return std::all_of(paths.begin(), paths.end(),
                       [&](const std::string& path) { return ReachedWithoutLinks(folder, path); });
  };
  if (!all_reached(install, plan.folders) || !all_reached(install, plan.added) ||
      !all_reached(install, plan.replaced) || !all_reached(open.staging, plan.folders) ||
      !all_reached(open.staging, plan.added) || !all_reached(open.backup, plan.replaced))
    return "a path the install journal names is a link or leads through one";
  return {};
}

// Makes the new folders, keeps a link to each old file in the backup and renames each new
// one into place: every path of the install names a whole file, old or new, throughout.
bool MoveIntoPlace(const OpenInstall& open, const Plan& plan) {
  for (const std::string& folder : plan.folders) {
    struct stat staged {};
    const EntryBeneath target = LocateBeneath(open.install, folder);
    if (!StatusAt(LocateBeneath(open.staging.get(), folder), staged) || !target.found_way() ||
        mkdirat(target.folder.get(), target.name.c_str(), staged.st_mode & 07777) != 0)
      return false;
  }
  for (const std::string& file : plan.replaced) {
    // A kept link is what tells the rollback that the name may hold the new file; it
    // comes before the rename, and a link of a link is the link itself.
    const EntryBeneath target = LocateBeneath(open.install, file);
    const EntryBeneath staged = LocateBeneath(open.staging.get(), file);
    const UniqueFd kept_folder = MakeFoldersBeneath(open.backup.get(), fs::path(file).parent_path().string(), 0700);
    const std::string kept_name = fs::path(file).filename().string();
    if (!target.found_way() || !staged.found_way() || !kept_folder.valid() ||
        linkat(target.folder.get(), target.name.c_str(), kept_folder.get(), kept_name.c_str(), 0) != 0 ||
        renameat(staged.folder.get(), staged.name.c_str(), target.folder.get(), target.name.c_str()) != 0)
      return false;
  }
  for (const std::string& file : plan.added) {
    const EntryBeneath target = LocateBeneath(open.install, file);
    const EntryBeneath staged = LocateBeneath(open.staging.get(), file);
    if (!target.found_way() || !staged.found_way() ||
        renameat(staged.folder.get(), staged.name.c_str(), target.folder.get(), target.name.c_str()) != 0)
      return false;
  }
  return true;
}

// Puts every old file back, each renamed over its name in one step, and removes the new
// files and folders. False when something could not be undone (the journal and the
// backup then stay for the next recovery).
bool RollBack(const OpenInstall& open, const Plan& plan) {
  bool ok = true;
  for (const std::string& file : plan.replaced) {
    // Without a kept file the name still holds the old one. A kept link to the very file
    // the name holds stays in the backup (renaming a file onto itself does nothing).
    if (!open.backup.valid()) break;
    const EntryBeneath kept = LocateBeneath(open.backup.get(), file);
    if (!kept.found_way() && kept.error != ENOENT) ok = false;
    if (!ExistsAt(kept)) continue;
    const EntryBeneath target = LocateBeneath(open.install, file);
    if (!target.found_way() ||
        renameat(kept.folder.get(), kept.name.c_str(), target.folder.get(), target.name.c_str()) != 0)
      ok = false;
  }
  for (const std::string& file : plan.added) {
    // Each file is either still staged or already in place (a rename is atomic).
    if (open.staging.valid() && ExistsAt(LocateBeneath(open.staging.get(), file))) continue;
    const EntryBeneath target = LocateBeneath(open.install, file);
    if (!target.found_way() && target.error != ENOENT) ok = false;
    if (ExistsAt(target) && unlinkat(target.folder.get(), target.name.c_str(), 0) != 0) ok = false;
  }
  for (auto folder = plan.folders.rbegin(); folder != plan.folders.rend(); ++folder) {
    // A folder someone else has put files into stays.
    const EntryBeneath target = LocateBeneath(open.install, *folder);
    if (!target.found_way()) {
      if (target.error != ENOENT) ok = false;
      continue;
    }
    if (unlinkat(target.folder.get(), target.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT &&
        errno != ENOTEMPTY && errno != EEXIST)
      ok = false;
  }
  return SyncFileSystem(open.install) && ok;
}

// Removes an open staging or backup folder with everything in it.
void RemoveOwnFolder(int install, const std::string& name, UniqueFd folder) {
  if (!folder.valid()) return;
  platform::RemoveFolderContents(std::move(folder));
  unlinkat(install, name.c_str(), AT_REMOVEDIR);
}

// Removes a journal (or its temporary file) of this user's; true when it did.
bool RemoveOwnFile(int install, const char* name) {
  struct stat status {};
  return fstatat(install, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode) &&
         status.st_uid == geteuid() && unlinkat(install, name, 0) == 0;
}

// Removes what the install no longer needs, the journal last.
void Tidy(OpenInstall& open, const Plan& plan) {
  RemoveOwnFolder(open.install, plan.backup, std::move(open.backup));
  RemoveOwnFolder(open.install, plan.staging, std::move(open.staging));
  if (RemoveOwnFile(open.install, kJournal)) SyncFileSystem(open.install);
}

// A fresh folder "<install>/<prefix>XXXXXX", open; its name in `name`.
UniqueFd MakeOwnFolder(const InstallFolder& install, const char* prefix, std::string& name) {
  std::string path = install.path() + "/" + prefix + "XXXXXX";
  if (!mkdtemp(path.data())) return UniqueFd();
  const std::string made = fs::path(path).filename().string();
  // Looked up again from the install folder's descriptor: its path may lead elsewhere now.
  UniqueFd folder = OpenOwnFolder(install.fd(), made);
  if (folder.valid()) {
    name = made;
  } else {
    unlinkat(install.fd(), made.c_str(), AT_REMOVEDIR);
  }
  return folder;
}

// Staging and backup folders of this user that no journal speaks of, and a journal of
// this user's never renamed into place. Others' entries stay as they are.
void RemoveLeftovers(int install) {
  UniqueFd listing(openat(install, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* folder = listing.valid() ? fdopendir(listing.get()) : nullptr;
  if (folder == nullptr) return;
  listing.release();  // closedir closes it
  std::vector<std::string> names;
  while (const dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (StartsWith(name, kStagingPrefix) || StartsWith(name, kBackupPrefix) || name == kJournalTemp)
      names.push_back(name);
  }
  closedir(folder);
  for (const std::string& name : names) {
    if (name == kJournalTemp) {
      RemoveOwnFile(install, kJournalTemp);
    } else {
      RemoveOwnFolder(install, name, OpenOwnFolder(install, name));
    }
  }
}

// RecoverInterruptedInstall with the lock held: why something is left, or empty.
std::string Recover(const InstallFolder& install) {
  Plan plan;
  std::string problem;
  switch (ReadJournal(install.fd(), plan, problem)) {
    case Journal::kNone:
      break;
    case Journal::kRead: {
      OpenInstall open(install.fd());
      problem = OpenJournalFolders(plan, open);
      if (!problem.empty()) return problem;  // nothing is touched
      if (!plan.done && !RollBack(open, plan)) {
        return "the rollback of an interrupted install did not complete";  // tried again at the next start
      }
      Tidy(open, plan);
      break;
    }
    case Journal::kRefused:
      return problem;  // the backup may hold old files: keep everything
  }
  RemoveLeftovers(install.fd());
  return {};
}

}  // namespace

bool InstallPackage(const std::string& archive, const std::string& install_folder) {
  const InstallFolder install(install_folder);
  // An earlier install's journal is never written over: undone first, or nothing is done.
  if (!install.found() || !Recover(install).empty()) return false;
  // Steps 1-3 (numbered as in the header): stage, plan, journal.
  Plan plan;
  OpenInstall open(install.fd());
  open.staging = MakeOwnFolder(install, kStagingPrefix, plan.staging);
  if (!open.staging.valid()) return false;
  const bool staged = xUnzip::UnzipFile(archive, PathOf(open.staging)) != 0 &&
                      MakePlan(open, EntriesWithoutMode(archive), plan) &&
                      (open.backup = MakeOwnFolder(install, kBackupPrefix, plan.backup)).valid() &&
                      SyncFileSystem(install.fd()) && WriteJournal(install.fd(), plan);
  if (!staged) {
    Tidy(open, plan);
    return false;
  }
  // Steps 4-6: move, done, tidy.
  if (MoveIntoPlace(open, plan) && SyncFileSystem(install.fd())) {
    plan.done = true;
    if (WriteJournal(install.fd(), plan)) {
      Tidy(open, plan);
      return true;
    }
    plan.done = false;
  }
  if (RollBack(open, plan)) Tidy(open, plan);
  return false;
}

InstallRecovery RecoverInterruptedInstall(const std::string& install_folder) {
  const InstallFolder install(install_folder);
  return InstallRecovery{install.found() ? Recover(install) : std::string()};
}
