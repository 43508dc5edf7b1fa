// Packing: the list file, the copies, the staged task files, the marker, and the 7-Zip run.

#include "Orvane/packing/package_builder.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "Orvane/packing/list_names.h"
#include "Orvane/packing/packable_files.h"
#include "Orvane/packing/packing_tree.h"
#include "Orvane/packing/seven_zip.h"
#include "Orvane/store/local_data_files.h"
#include "Orvane/store/whole_file.h"
#include "common/logging/logging.h"
#include "common/misctools/misctools.h"
#include "common/pathcheck/safe_path.h"
#include "common/text/textcodec.h"
#include "platform/file_move.h"
#include "platform/file_tree.h"
#include "platform/read_file.h"
#include "platform/temp_file.h"

namespace {

constexpr char kMarkerName[] = "_lmdev.bt.txt";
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

// A private folder of one package's copies and the tree 7-Zip packs from, removed with
// everything in it when the package is done.
class Staging {
 public:
  explicit Staging(const std::string& temp_folder) {
    std::string name = temp_folder + "packXXXXXX";
    if (!temp_folder.empty() && mkdtemp(name.data())) folder_ = std::move(name);
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging() {
    if (!folder_.empty()) platform::RemoveTree(folder_);
  }

  bool ok() const { return !folder_.empty(); }
  const std::string& folder() const { return folder_; }
  std::string copies() const { return folder_ + "/copies"; }
  // 7-Zip's working folder: the mirror of the data folder's packed files.
  std::string tree() const { return folder_ + "/" + kTreeFolder; }

 private:
  std::string folder_;
};

// Copies source (links followed) to target, which must not exist yet.
bool MakeCopy(const std::string& source, const std::string& target) {
  struct stat status {};
  if (lstat(target.c_str(), &status) == 0 || KindOf(source) != PackableKind::kFile) return false;
  const std::unique_ptr<char, decltype(&free)> resolved(realpath(source.c_str(), nullptr), &free);
  return resolved && platform::MakeFolders(target.substr(0, target.rfind('/')), 0700) &&
         platform::CopyRegularFile(resolved.get(), target);
}

enum class TaskFileStaging { kPlain, kAsStored, kFailed };

// Writes the decrypted text of a store task file to its place in the tree. A file that
// cannot be read (larger than kMaxTaskFileBytes included) or does not decrypt is packed as
// it is stored.
TaskFileStaging StageTaskFile(const std::string& data_folder, const std::string& listed, const std::string& key,
                              PackingTree& tree) {
  const platform::FileContent stored = platform::ReadRegularFile(data_folder + "/" + listed, kMaxTaskFileBytes);
  if (!stored) return TaskFileStaging::kAsStored;
  const std::string plain = AesEcbDecryptFromBase64(stored.bytes, key);
  if (plain.empty()) return TaskFileStaging::kAsStored;
  const std::string target = tree.StagePath(kTreeFolder + listed);
  return !target.empty() && WriteWholeFile(target, plain) ? TaskFileStaging::kPlain : TaskFileStaging::kFailed;
}

// The path 7-Zip stores a listed folder under: a relative one as it is, an absolute one
// under its last name; empty for "/", which has none.
std::string StoredFolderPath(std::string listed) {
  while (!listed.empty() && listed.back() == '/') listed.pop_back();
  std::string name;
  if (!IsAbsolute(listed)) return listed;
  return GetFileNameFromPath(listed, name) ? name : std::string();
}

// Mirrors source into the tree as stored (see PackingTree), links followed only inside
// bound. Sets output and logs when the package cannot go out whole.
PackingTree::Result Stage(PackingTree& tree, const std::string& source, const std::string& stored,
                          const std::string& bound, std::string& output) {
  std::string failure;
  const PackingTree::Result result = tree.Add(source, stored, bound, failure);
  if (result == PackingTree::Result::kFailed) {
    ORV_LOG("error", "package not staged: %s", failure.c_str());
    output = failure;
  }
  return result;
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
  ORV_LOG("zip", "%s: %s removed", code == kProcessStopped ? "stopped" : "failed", archive.c_str());
  archive.clear();
}

int PackageBuilder::PackFiles(const std::vector<PackageEntry>& entries, const std::string& appID,
                              const std::string& task_key, std::string& archive, std::string& output) const {
  archive.clear();
  const std::string list_file = folders_.data + "/" + appID + "_list.txt";
  unlink(list_file.c_str());
  const Staging staging(folders_.temp);
  if (!staging.ok() || mkdir(staging.tree().c_str(), 0700) != 0) {
    ORV_LOG("error", "no folder to stage package %s in", appID.c_str());
    return -1;
  }

  // Task files first: what the tree mirrors later leaves a staged file in its place.
  PackingTree tree(staging.folder(), stop_);
  for (const PackageEntry& entry : entries) {
    if (stop_.stop_requested()) return kProcessStopped;
    if (!entry.name.empty() || !IsStoreTaskFile(entry.listed) ||
        KindOf(folders_.data + "/" + entry.listed) != PackableKind::kFile ||
        StageTaskFile(folders_.data, entry.listed, task_key, tree) != TaskFileStaging::kFailed) {
      continue;
    }
    ORV_LOG("error", "task file %s not staged in %s", entry.listed.c_str(), staging.tree().c_str());
    output = "cannot stage the task file " + entry.listed;
    return -1;
  }

  std::string list;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const PackageEntry& entry = entries[i];
    if (stop_.stop_requested()) return kProcessStopped;
    const std::string source = IsAbsolute(entry.listed) ? entry.listed : folders_.data + "/" + entry.listed;
    std::string packed = entry.listed;
    if (!entry.name.empty()) {
      const std::string file_name = entry.name + LastExtension(source);
      // The copy lands at the archive's root, where the marker is.
      const std::string target = staging.copies() + "/" + file_name;
      if (!IsUsableCopyName(file_name) || file_name == kMarkerName || !MakeCopy(source, target)) {
        ORV_LOG("error", "copy file fail %s -> %s", source.c_str(), target.c_str());
        continue;
      }
      packed = target;
    } else {
      const PackableKind kind = KindOf(source);
      if (kind == PackableKind::kOther) {
        ORV_LOG("zip", "left out %s: not a regular file", source.c_str());
        continue;
      }
      // An absolute file goes to 7-Zip as it is (one that cannot be examined too: 7-Zip
      // reports it). Store files are mirrored at their relative path; an absolute folder
      // beside the tree, named as 7-Zip stores it, and listed by its absolute path in the
      // staging folder.
      if (!IsAbsolute(entry.listed) || kind == PackableKind::kFolder) {
        const std::string stored = StoredFolderPath(entry.listed);
        if (stored.empty()) {
          ORV_LOG("error", "left out %s: no name to store it under", source.c_str());
          output = "cannot pack " + source;
          return -1;
        }
        const std::string in_staging =
            IsAbsolute(entry.listed) ? "folder" + std::to_string(i) + "/" + stored : kTreeFolder + stored;
        switch (Stage(tree, source, in_staging, IsAbsolute(entry.listed) ? source : folders_.data, output)) {
          case PackingTree::Result::kDone: break;
          case PackingTree::Result::kLeftOut: continue;
          case PackingTree::Result::kFailed: return -1;
          case PackingTree::Result::kStopped: return kProcessStopped;
        }
        if (IsAbsolute(entry.listed)) packed = staging.folder() + "/" + in_staging;
      }
    }
    list += packed + "\r\n";
  }
  tree.Finish();
  const std::string marker = MarkerPath();
  WriteWholeFile(marker, GetTimeStamp(1));
  list += marker + "\r\n";
  ReplaceFileContent(list_file, list, 0600);

  const std::string suffix = appID + ".zip";
  archive = NewArchivePath(suffix);
  int code = -1;
  if (archive.empty()) {
    ORV_LOG("error", "no archive name in %s", folders_.zip_work.c_str());
  } else {
    code = SevenZip(folders_.archiver, staging.tree(), stop_).PackList(archive, list_file, output);
    RemoveFailedArchive(code, archive);
  }
  unlink(list_file.c_str());
  ORV_LOG("zip", "zip %s ret %d", appID.c_str(), code);
  return code;
}

int PackageBuilder::PackFolder(const std::string& folder, const std::string& suffix, std::string& archive,
                               std::string& output) const {
  archive = NewArchivePath(suffix);
  if (archive.empty()) {
    ORV_LOG("error", "no archive name in %s", folders_.zip_work.c_str());
    return -1;
  }
  const std::string on_disk = IsAbsolute(folder) ? folder : folders_.data + "/" + folder;
  const std::string stored = StoredFolderPath(folder);
  int code = -1;
  const Staging staging(folders_.temp);
  if (!staging.ok()) {
    ORV_LOG("error", "no folder to stage %s in", on_disk.c_str());
  } else if (stored.empty()) {
    ORV_LOG("error", "left out %s: no name to store it under", on_disk.c_str());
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
  ORV_LOG("zip", "zip %s ret %d", archive.c_str(), code);
  RemoveFailedArchive(code, archive);
  return code;
}
