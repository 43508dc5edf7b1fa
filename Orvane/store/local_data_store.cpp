/*
 * Carries out the store's page commands on top of the path and file helpers. Each command first
 * goes through Locate, which refuses unsafe names before any disk access and sorts the file by
 * kind. Reads and writes then use plain text, Base64, or AES-ECB under the per-application task
 * key. Copies either keep the bytes or re-encrypt task files from the source application's key to
 * the target's, keeping the stored bytes whenever decryption or encryption yields nothing.
 */
#include "Orvane/store/local_data_store.h"

#include <sys/stat.h>

#include <utility>

#include "Orvane/store/base64_file.h"
#include "Orvane/store/local_data_files.h"
#include "Orvane/store/task_file_key.h"
#include "Orvane/store/whole_file.h"
#include "common/misctools/misctools.h"
#include "common/text/textcodec.h"

std::optional<LocalDataStore::File> LocalDataStore::Locate(const std::string& appID, int version,
                                                           const std::string& fileName) const {
  std::optional<std::string> path = StoreFilePath(data_folder_, appID, version, fileName);
  if (!path) return std::nullopt;
  File file;
  // The extension and the task flag come from the joined path, so a dot in a folder name can set
  // the extension.
  file.extension = FileExtension(*path);
  file.text = IsTextExtension(file.extension);
  file.task = IsTaskFile(*path);
  file.path = std::move(*path);
  return file;
}

bool LocalDataStore::Write(const Place& place, const std::string& fileName, const std::string& fileRow) const {
  const std::optional<File> file = Locate(place.appID, place.version, fileName);
  if (!file || !CreateParentFolder(file->path)) return false;
  // The encrypted Base64 text is written as a text row, so it is stored as it is rather than
  // decoded, under place.appID's key.
  if (file->task) return WriteFileRow(file->path, true, AesEcbEncryptToBase64(fileRow, TaskKey(place.appID)));
  return WriteFileRow(file->path, file->text, fileRow);
}

bool LocalDataStore::Exists(const Place& place, const std::string& fileName) const {
  // The raw name is checked before Locate, so a temporary file still being written is never
  // reported as present.
  if (NamesOwnTemporary(fileName)) return false;
  const std::optional<File> file = Locate(place.appID, place.version, fileName);
  struct stat status {};
  return file && stat(file->path.c_str(), &status) == 0;
}

bool LocalDataStore::ReadRow(const File& file, const std::string& appID, std::string& row) const {
  if (!file.text) return ReadFileAsBase64(file.path, row);
  if (!ReadWholeFile(file.path, row)) return false;
  // A text starting with "{" (3 bytes or more) is returned unchanged; anything else is decrypted
  // with appID's key.
  if (file.task && !LooksLikePlainJson(row)) row = AesEcbDecryptFromBase64(row, TaskKey(appID));
  return true;
}

bool LocalDataStore::Delete(const Place& place, const std::string& fileName) const {
  const std::optional<File> file = Locate(place.appID, place.version, fileName);
  return file && DeletePath(file->path);
}

bool LocalDataStore::Copy(const Place& from, const Place& to, const std::string& fileName,
                          TaskFiles task_files) const {
  const std::optional<File> source = Locate(from.appID, from.version, fileName);
  const std::optional<File> target = Locate(to.appID, to.version, fileName);
  if (!source || !target || !CreateParentFolder(target->path)) return false;
  const bool reencrypt = task_files == TaskFiles::kReencryptForTarget;

  if (fileName.empty()) {
    // Refused (false) for a target inside the source, the source itself included.
    if (!CopyFolder(source->path, target->path)) return false;
    if (!reencrypt) return true;
    // The copied task files are taken from the source, so files the target already had
    // are never run through the wrong key.
    bool all = true;
    // Only task files found in the source are re-encrypted over their freshly copied bytes. Both
    // folder paths end with "/", so the source "…/app/1/" and the file "…/app/1/a/task.json" give
    // the relative part "a/task.json".
    for (const std::string& task_file : ListFilesRecursive(source->path, "task.json")) {
      const std::string relative = task_file.substr(source->path.size());
      // Every file is tried even after a failure; all only records it.
      all = CopyTaskFile(task_file, target->path + relative, from.appID, to.appID) && all;
    }
    return all;
  }
  // The same device and inode means source and target are one file, so nothing is copied and the
  // copy counts as done.
  if (IsSameFile(source->path, target->path)) return true;
  if (reencrypt && source->task) return CopyTaskFile(source->path, target->path, from.appID, to.appID);
  return CopyFileReplacing(source->path, target->path);
}

bool LocalDataStore::ExternalCopy(const std::string& source, const Place& to, const std::string& fileName) const {
  const std::string absolute = PageAbsolutePath(source);
  const std::optional<File> target = Locate(to.appID, to.version, fileName);
  if (absolute.empty() || !target || !CreateParentFolder(target->path)) return false;
  if (fileName.empty()) return CopyFolder(absolute, target->path);  // refuses a target inside the source
  // IsSameFile stops the evaluation first, so a file named onto itself succeeds without any copy.
  return IsSameFile(absolute, target->path) || CopyFileReplacing(absolute, target->path);
}

std::string LocalDataStore::TaskKey(const std::string& appID) const { return TaskFileKey(appID, task_key_suffix_); }

std::string LocalDataStore::Reencrypt(const std::string& stored, const std::string& from_appID,
                                      const std::string& to_appID) const {
  // Plain JSON needs no key, so it is copied unchanged.
  if (LooksLikePlainJson(stored)) return stored;
  const std::string plain = AesEcbDecryptFromBase64(stored, TaskKey(from_appID));
  // A source that does not decrypt under from_appID's key keeps its stored bytes instead of
  // becoming empty.
  if (plain.empty()) return stored;
  std::string encrypted = AesEcbEncryptToBase64(plain, TaskKey(to_appID));
  return encrypted.empty() ? stored : encrypted;
}

bool LocalDataStore::CopyTaskFile(const std::string& source, const std::string& target,
                                  const std::string& from_appID, const std::string& to_appID) const {
  std::string stored;
  // An unreadable source leaves the target as it was.
  if (!ReadWholeFile(source, stored)) return false;
  // The target gets the source's permission bits, or 0644 when they cannot be read.
  return ReplaceFileContent(target, Reencrypt(stored, from_appID, to_appID), RegularFileMode(source).value_or(0644));
}
