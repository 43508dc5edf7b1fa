// Packing: the list file, the copies, the staged task files, the marker, and the 7-Zip run.

#include "Orvane/packing/package_builder.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "Orvane/packing/list_names.h"
#include "Orvane/packing/packable_files.h"
#include "Orvane/packing/packing_tree.h"
#include "Orvane/packing/seven_zip.h"
#include "Orvane/store/local_data_files.h"
#include "common/logging/logging.h"
#include "common/misctools/misctools.h"
#include "common/text/log_text.h"
#include "common/text/textcodec.h"
#include "platform/gated_file.h"
#include "platform/owned_entry.h"
#include "platform/read_file.h"
#include "platform/temp_file.h"

namespace {

constexpr char kMarkerName[] = "_lmdev.bt.txt";
// A staging folder's name: this and six random letters and digits.
constexpr std::string_view kStagingPrefix = "pack";
// Where the staging folder mirrors the data folder, as a prefix of stored paths below it.
const std::string kTreeFolder = "tree/";

bool IsAbsolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

// The extension of the path's last component with its dot, as the copy's name takes it.
std::string LastExtension(const std::string& path) {
  std::string name;
  if (!GetFileNameFromPath(path, name)) return {};
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

// A store file whose last component is exactly "task.json".
bool IsStoreTaskFile(const std::string& listed) {
  std::string name;
  return !IsAbsolute(listed) && GetFileNameFromPath(listed, name) && name == "task.json";
}

// "pack" and six letters or digits, as mkdtemp names a staging folder.
bool IsStagingName(std::string_view name) {
  constexpr std::size_t kRandomLength = 6;
  const auto random = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  return name.size() == kStagingPrefix.size() + kRandomLength && name.starts_with(kStagingPrefix) &&
         std::all_of(name.begin() + kStagingPrefix.size(), name.end(), random);
}

// Writes text to path as a whole (a file nobody needs after a crash: not synced).
bool WriteUnsynced(const std::string& path, const std::string& text, mode_t create_mode) {
  platform::ReplaceOptions options;
  options.create_mode = create_mode;
  options.sync = false;
  return platform::ReplaceFileAtomically(path, options, [&text](int fd) { return platform::WriteAll(fd, text); });
}

// A private folder "packXXXXXX" of one package's copies and the tree 7-Zip packs from. It
// belongs to this run while it lives (so a start meanwhile leaves it alone, and removes
// what a killed run left) and is removed with everything in it, off the packing thread,
// when the package is done.
class Staging {
 public:
  explicit Staging(const std::string& temp_folder) {
    if (temp_folder.empty()) return;
    folder_ = platform::OwnedEntry::MakeFolder(temp_folder, temp_folder + std::string(kStagingPrefix) + "XXXXXX");
    if (folder_.valid() && mkdir(tree().c_str(), 0700) != 0) folder_ = platform::OwnedEntry();
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging() { platform::RemoveInBackground(std::move(folder_)); }

  bool ok() const { return folder_.valid(); }
  const std::string& folder() const { return folder_.path(); }
  // 7-Zip's working folder: the mirror of the data folder's packed files.
  std::string tree() const { return folder_.path() + "/" + kTreeFolder; }

 private:
  platform::OwnedEntry folder_;
};

// Places the file source (links followed) in the tree as the copy "copies/<file_name>",
// a name no copy of the package has taken yet (copies: that folder's path).
bool MakeCopy(PackingTree& tree, const std::string& copies, const std::string& source, const std::string& file_name) {
  struct stat status {};
  if (lstat((copies + "/" + file_name).c_str(), &status) == 0 || KindOf(source) != PackableKind::kFile) {
    return false;
  }
  std::string failure;
  return tree.Add(source, "copies/" + file_name, "/", failure) == PackingTree::Result::kDone;
}

// Places the decrypted text of a store task file at its path in the tree, as a file of
// memory (PackingTree::AddText). False, with failure set, when it cannot; a file that
// cannot be read (larger than kMaxTaskFileBytes included) or does not decrypt is left to
// be packed as it is stored.
bool StageTaskFile(const std::string& data_folder, const std::string& listed, const std::string& key,
                   PackingTree& tree, std::string& failure) {
  const std::string path = data_folder + "/" + listed;
  struct stat status {};
  if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return true;
  const platform::FileContent stored = platform::ReadRegularFile(path, kMaxTaskFileBytes);
  if (!stored) return true;
  const std::string plain = AesEcbDecryptFromBase64(stored.bytes, key);
  return plain.empty() || tree.AddText(kTreeFolder + listed, plain, status, failure);
}

// The path 7-Zip stores a listed folder under: a relative one as it is, an absolute one
// under its last name; empty for "/", which has none.
std::string StoredFolderPath(std::string listed) {
  while (!listed.empty() && listed.back() == '/') listed.pop_back();
  std::string name;
  if (!IsAbsolute(listed)) return listed;
  return GetFileNameFromPath(listed, name) ? name : std::string();
}

// A result of the tree; sets output and logs when the package cannot go out whole.
PackingTree::Result Staged(PackingTree::Result result, const std::string& failure, std::string& output) {
  if (result == PackingTree::Result::kFailed) {
    ORV_LOG("error", "package not staged: %s", PathForLog(failure).c_str());
    output = failure;
  }
  return result;
}

// Places source in the tree as stored (see PackingTree), links followed only inside
// bound. Sets output and logs when the package cannot go out whole.
PackingTree::Result Stage(PackingTree& tree, const std::string& source, const std::string& stored,
                          const std::string& bound, std::string& output) {
  std::string failure;
  const PackingTree::Result result = tree.Add(source, stored, bound, failure);
  return Staged(result, failure, output);
}

}  // namespace

PackageBuilder::PackageBuilder(Folders folders, std::stop_token stop)
    : folders_(std::move(folders)), stop_(std::move(stop)) {}

std::string PackageBuilder::MarkerPath() const { return folders_.temp + kMarkerName; }

std::string PackageBuilder::NewArchivePath(const std::string& suffix) const {
  const std::string unique = platform::CreateUniqueFile(folders_.zip_work, "zip");
  if (unique.empty()) return {};
  const std::string archive = unique + suffix;
  unlink(archive.c_str());
  return archive;
}

void PackageBuilder::RemoveArchive(const std::string& archive) const {
  unlink(archive.c_str());
  // The empty file "zipXXXXXX.tmp" that reserved the archive's name.
  constexpr std::size_t kReservedNameLength = sizeof "zipXXXXXX.tmp" - 1;
  const std::string folder = folders_.zip_work.ends_with('/') ? folders_.zip_work : folders_.zip_work + "/";
  if (archive.starts_with(folder + "zip") && archive.size() >= folder.size() + kReservedNameLength) {
    unlink(archive.substr(0, folder.size() + kReservedNameLength).c_str());
  }
}

void PackageBuilder::RemoveFailedArchive(int code, std::string& archive) const {
  if (code == 0 || archive.empty()) return;
  RemoveArchive(archive);
  ORV_LOG("zip", "%s: %s removed", code == kProcessStopped ? "stopped" : "failed", PathForLog(archive).c_str());
  archive.clear();
}

int PackageBuilder::PackFiles(const std::vector<PackageEntry>& entries, const std::string& appID,
                              const std::string& task_key, std::string& archive, std::string& output) const {
  const std::string list_file = folders_.data + "/" + appID + "_list.txt";
  unlink(list_file.c_str());
  const Staging staging(folders_.temp);
  archive = staging.ok() ? NewArchivePath(appID + ".zip") : std::string();
  int code = -1;
  if (archive.empty()) {
    ORV_LOG("error", "no staging folder or archive name for package %s", PathForLog(appID).c_str());
  } else {
    code = PackStaged(entries, task_key, staging.folder(), list_file, archive, output);
  }
  RemoveFailedArchive(code, archive);
  unlink(list_file.c_str());
  ORV_LOG("zip", "zip %s ret %d", PathForLog(appID).c_str(), code);
  return code;
}

int PackageBuilder::PackStaged(const std::vector<PackageEntry>& entries, const std::string& task_key,
                               const std::string& staging_folder, const std::string& list_file,
                               const std::string& archive, std::string& output) const {
  if (stop_.stop_requested()) return kProcessStopped;
  const std::string tree_folder = staging_folder + "/" + kTreeFolder;
  // 7-Zip starts at once and waits at its list's open while the tree is made, which hides
  // its own start-up; where the list cannot hold it back, it starts once the list is whole.
  platform::GatedFile list_gate(list_file);
  std::optional<SevenZipListRun> early;
  if (list_gate.held()) early.emplace(folders_.archiver, tree_folder, stop_, archive, list_file);

  PackingTree tree(staging_folder, stop_);
  std::string list;
  if (const int staged = StageEntries(entries, task_key, staging_folder, tree, list, output); staged != 0) {
    return staged;
  }
  tree.Finish();
  const std::string marker = MarkerPath();
  WriteUnsynced(marker, GetTimeStamp(1), 0666);
  list.append(marker).append("\r\n");

  int code;
  if (list_gate.WriteAndRelease(list) && early && early->started()) {
    code = early->Wait(output);
  } else {
    // 7-Zip may have read the list before it was whole: that run is ended, and its archive
    // goes before a run of its own.
    early.reset();
    unlink(archive.c_str());
    WriteUnsynced(list_file, list, 0600);
    code = SevenZip(folders_.archiver, tree_folder, stop_).PackList(archive, list_file, output);
  }
  // The decrypted task files go first, before anything else is tidied.
  tree.Release();
  return code;
}

int PackageBuilder::StageEntries(const std::vector<PackageEntry>& entries, const std::string& task_key,
                                 const std::string& staging_folder, PackingTree& tree, std::string& list,
                                 std::string& output) const {
  const std::string copies = staging_folder + "/copies";
  // Task files first: what the tree mirrors later leaves a text in its place.
  for (const PackageEntry& entry : entries) {
    if (stop_.stop_requested()) return kProcessStopped;
    std::string failure;
    if (!entry.name.empty() || !IsStoreTaskFile(entry.listed) ||
        StageTaskFile(folders_.data, entry.listed, task_key, tree, failure)) {
      continue;
    }
    ORV_LOG("error", "task file %s not staged: %s", PathForLog(entry.listed).c_str(), PathForLog(failure).c_str());
    output = "cannot stage the task file " + entry.listed;
    return -1;
  }

  // The store's entries all at once (PackingTree::AddAll), placed at their relative path in
  // the tree; the rest one by one below.
  std::vector<PackingTree::Item> store_items;
  std::vector<std::size_t> store_item_of(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const PackageEntry& entry = entries[i];
    if (!entry.name.empty() || IsAbsolute(entry.listed)) continue;
    store_item_of[i] = store_items.size();
    store_items.push_back({folders_.data + "/" + entry.listed, kTreeFolder + StoredFolderPath(entry.listed)});
  }
  std::vector<std::string> store_failures;
  const std::vector<PackingTree::Result> store_results = tree.AddAll(store_items, folders_.data, store_failures);

  for (std::size_t i = 0; i < entries.size(); ++i) {
    const PackageEntry& entry = entries[i];
    if (stop_.stop_requested()) return kProcessStopped;
    if (entry.name.empty() && !IsAbsolute(entry.listed)) {
      const std::size_t item = store_item_of[i];
      switch (Staged(store_results[item], store_failures[item], output)) {
        case PackingTree::Result::kDone: break;
        case PackingTree::Result::kLeftOut: continue;
        case PackingTree::Result::kFailed: return -1;
        case PackingTree::Result::kStopped: return kProcessStopped;
      }
      list.append(entry.listed).append("\r\n");
      continue;
    }
    const std::string source = IsAbsolute(entry.listed) ? entry.listed : folders_.data + "/" + entry.listed;
    if (!entry.name.empty()) {
      const std::string file_name = entry.name + LastExtension(source);
      // The copy lands at the archive's root, where the marker is.
      if (!IsUsableCopyName(file_name) || file_name == kMarkerName || !MakeCopy(tree, copies, source, file_name)) {
        ORV_LOG("error", "copy file fail %s -> %s", PathForLog(source).c_str(),
                PathForLog(copies + "/" + file_name).c_str());
        continue;
      }
      list.append(copies).append("/").append(file_name).append("\r\n");
      continue;
    }
    // An absolute file or folder lies beside the tree, named as 7-Zip stores it, and is
    // listed by its absolute path in the staging folder.
    const std::string stored = StoredFolderPath(entry.listed);
    if (stored.empty()) {
      ORV_LOG("error", "left out %s: no name to store it under", PathForLog(source).c_str());
      output = "cannot pack " + source;
      return -1;
    }
    const std::string in_staging = "absolute" + std::to_string(i) + "/" + stored;
    switch (Stage(tree, source, in_staging, source, output)) {
      case PackingTree::Result::kDone: break;
      case PackingTree::Result::kLeftOut: continue;
      case PackingTree::Result::kFailed: return -1;
      case PackingTree::Result::kStopped: return kProcessStopped;
    }
    list.append(staging_folder).append("/").append(in_staging).append("\r\n");
  }
  return 0;
}

int PackageBuilder::PackFolder(const std::string& folder, const std::string& suffix, std::string& archive,
                               std::string& output) const {
  archive = NewArchivePath(suffix);
  if (archive.empty()) {
    ORV_LOG("error", "no archive name in %s", PathForLog(folders_.zip_work).c_str());
    return -1;
  }
  const std::string on_disk = IsAbsolute(folder) ? folder : folders_.data + "/" + folder;
  const std::string stored = StoredFolderPath(folder);
  int code = -1;
  const Staging staging(folders_.temp);
  if (!staging.ok()) {
    ORV_LOG("error", "no folder to stage %s in", PathForLog(on_disk).c_str());
  } else if (stored.empty()) {
    ORV_LOG("error", "left out %s: no name to store it under", PathForLog(on_disk).c_str());
  } else {
    // Links inside the folder are followed only as far as the folder itself.
    PackingTree tree(staging.folder(), stop_);
    const PackingTree::Result staged = Stage(tree, on_disk, kTreeFolder + stored, on_disk, output);
    if (staged == PackingTree::Result::kStopped) {
      code = kProcessStopped;
    } else if (staged == PackingTree::Result::kDone) {
      tree.Finish();
      code = SevenZip(folders_.archiver, staging.tree(), stop_).Pack(archive, {stored}, output);
    }
  }
  ORV_LOG("zip", "zip %s ret %d", PathForLog(archive).c_str(), code);
  RemoveFailedArchive(code, archive);
  return code;
}

std::size_t RemovePackingLeftovers(const std::string& temp_folder) {
  if (temp_folder.empty()) return 0;
  std::vector<std::string> leftovers;
  if (DIR* folder = opendir(temp_folder.c_str())) {
    while (const dirent* entry = readdir(folder)) {
      const std::string_view name(entry->d_name);
      if (IsStagingName(name)) leftovers.push_back(temp_folder + std::string(name));
    }
    closedir(folder);
  }
  return leftovers.empty() ? 0 : platform::RemoveUnowned(temp_folder, leftovers);
}
