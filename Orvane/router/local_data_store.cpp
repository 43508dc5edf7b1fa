// The local data store and its page commands "setLocalData" and "getLocalData".
// "set" and "get" run on "kThreadMisc" in posting order and answer through AnsReq; the
// other operations run at once on the UI thread.

#include "Orvane/router/local_data_store.h"

#include <utility>

#include "Orvane/router/base64_file.h"
#include "Orvane/router/eJSRouteCmd.h"
#include "Orvane/router/json_text.h"
#include "Orvane/router/local_data_files.h"
#include "Orvane/router/whole_file.h"
#include "common/misctools/misctools.h"
#include "common/text/textcodec.h"
#include "toolkit/thread.h"

namespace {

// The page bridge may pass null for asyncID or ddframe; building a std::string from null is
// undefined, so null becomes the empty text.
const char* TextOrEmpty(const char* text) { return text ? text : ""; }

}  // namespace

// ---- LocalDataStore --------------------------------------------------------------------

std::optional<LocalDataStore::File> LocalDataStore::Locate(const std::string& appID, int version,
                                                           const std::string& fileName) const {
  // StoreFilePath refuses bad names with no value, which makes every caller of Locate do nothing
  // for them.
  std::optional<std::string> path = StoreFilePath(router_.data_folder(), appID, version, fileName);
  if (!path) return std::nullopt;
  File file;
  // The three flags are derived from *path before it is moved into file.path; moving first would
  // leave them testing an emptied string.
  file.extension = FileExtension(*path);
  file.text = IsTextExtension(file.extension);
  file.task = IsTaskFile(*path);
  file.path = std::move(*path);
  return file;
}

void LocalDataStore::Write(const _LocalData& request) const {
  const std::optional<File> file = Locate(request.appID, request.version, request.fileName);
  if (!file) return;
  // Folders are made before either branch writes, so the first row of a new application or version
  // has somewhere to go.
  CreateParentFolder(file->path);
  if (file->task) {
    // Task files are written in text mode whatever their extension, because the stored form is the
    // Base64 of the row encrypted under the request's own appID key.
    WriteFileRow(file->path, true, AesEcbEncryptToBase64(request.fileRow, router_.TaskFileKey(request.appID)));
  } else {
    WriteFileRow(file->path, file->text, request.fileRow);
  }
}

bool LocalDataStore::ReadRow(const File& file, const std::string& appID, std::string& row) const {
  // A file that is not text goes back as Base64 with no decryption step, task file or not.
  if (!file.text) return ReadFileAsBase64(file.path, row);
  if (!ReadWholeFile(file.path, row)) return false;
  // A task row that already reads as plain JSON is returned unchanged, so an unencrypted task file
  // still reads; anything else is decrypted with the requesting appID's key.
  if (file.task && !LooksLikePlainJson(row)) row = AesEcbDecryptFromBase64(row, router_.TaskFileKey(appID));
  return true;
}

void LocalDataStore::Delete(const _LocalData& request) const {
  const std::optional<File> file = Locate(request.appID, request.version, request.fileName);
  // An empty fileName resolves to the version folder, so the whole folder is removed.
  if (file) DeletePath(file->path);
}

void LocalDataStore::Copy(const _LocalData& request, TaskFiles task_files) const {
  const std::optional<File> source = Locate(request.appID, request.version, request.fileName);
  // Source and target share fileName; only the application and version change, taken from the
  // nested "to" record.
  const std::optional<File> target = Locate(request.to.appID, request.to.version, request.fileName);
  if (!source || !target) return;
  CreateParentFolder(target->path);
  const bool reencrypt = task_files == TaskFiles::kReencryptForTarget;

  if (request.fileName.empty()) {
    // Refused (false) for a target inside the source, the source itself included.
    if (!CopyFolder(source->path, target->path) || !reencrypt) return;
    // The copied task files are taken from the source, so files the target already had
    // are never run through the wrong key.
    for (const std::string& task_file : ListFilesRecursive(source->path, "task.json")) {
      // task_file begins with source->path, so the rest is its place in the folder: source
      // "/d/a/1/" and "/d/a/1/x/task.json" give "x/task.json", which is appended to the target
      // folder.
      const std::string relative = task_file.substr(source->path.size());
      // Overwrites the byte copy CopyFolder has just made with the text re-encrypted for the
      // target application.
      CopyTaskFile(task_file, target->path + relative, request.appID, request.to.appID);
    }
    return;
  }
  // The resolved paths are compared before choosing how to copy, so neither branch writes a file
  // over itself.
  if (IsSameFile(source->path, target->path)) return;
  // Task files are re-encrypted only when the caller asks for it; every other file, and every file
  // under kCopyBytes, is copied byte for byte.
  if (reencrypt && source->task) {
    CopyTaskFile(source->path, target->path, request.appID, request.to.appID);
  } else {
    CopyFileReplacing(source->path, target->path);
  }
}

void LocalDataStore::ExternalCopy(const _LocalData& request) const {
  // Here fileRow holds a path, not file content; an empty result from PageAbsolutePath stops the
  // copy.
  const std::string source = PageAbsolutePath(request.fileRow);
  const std::optional<File> target = Locate(request.to.appID, request.to.version, request.fileName);
  if (source.empty() || !target) return;
  CreateParentFolder(target->path);
  // An empty fileName makes the target the version folder, so the source folder's content lands
  // directly in it.
  if (request.fileName.empty()) {
    CopyFolder(source, target->path);  // refuses a target inside the source
  } else if (!IsSameFile(source, target->path)) {
    CopyFileReplacing(source, target->path);
  }
}

std::string LocalDataStore::Reencrypt(const std::string& stored, const std::string& from_appID,
                                      const std::string& to_appID) const {
  // Plain JSON needs no key and is copied as it is.
  if (LooksLikePlainJson(stored)) return stored;
  const std::string plain = AesEcbDecryptFromBase64(stored, router_.TaskFileKey(from_appID));
  // Empty output from decryption is taken as failure, and the stored text is kept rather than
  // writing an empty file.
  if (plain.empty()) return stored;
  std::string encrypted = AesEcbEncryptToBase64(plain, router_.TaskFileKey(to_appID));
  return encrypted.empty() ? stored : encrypted;
}

void LocalDataStore::CopyTaskFile(const std::string& source, const std::string& target,
                                  const std::string& from_appID, const std::string& to_appID) const {
  std::string stored;
  // An unreadable source leaves the target as it was.
  if (!ReadWholeFile(source, stored)) return;
  // The target keeps the source's file mode; when none can be read, 0644 is used.
  ReplaceFileContent(target, Reencrypt(stored, from_appID, to_appID), RegularFileMode(source).value_or(0644));
}

// ---- Page commands -----------------------------------------------------------------------

void eJSRouteCmd::Rsp_setLocalData(ui::CefControl* control, const char* param, const char* asyncID,
                                   const char* ddframe) {
  _LocalData request;
  // The result is not checked: a bad or partial request goes on with the fields read so far and
  // defaults for the rest.
  ParseRequest(param, request);
  const std::string id = TextOrEmpty(asyncID);
  const std::string frame = TextOrEmpty(ddframe);

  // When PostFileWork returns true, the request is left to it and no answer is sent from here.
  if (PostFileWork(control, id, frame, request)) return;

  // Any type that matches none of the branches below still gets an answer, the empty object; the
  // three known operations answer null.
  std::string answer = "{}";
  const LocalDataStore store(*this);
  if (request.type == "delete") {
    store.Delete(request);
    answer = "null";
  } else if (request.type == "copy") {
    // Page copies move task files byte for byte, so the copies stay under the source application's
    // key.
    store.Copy(request, LocalDataStore::TaskFiles::kCopyBytes);
    answer = "null";
  } else if (request.type == "external_copy") {
    store.ExternalCopy(request);
    answer = "null";
  }
  AsyncRsp(control, std::move(answer), id, frame);
}

// Accepted and ignored: the page's requests get no answer.
void eJSRouteCmd::Rsp_getLocalData(ui::CefControl*, const char*, const char*, const char*) {}

void eJSRouteCmd::async_set(std::string asyncID, _LocalData request) {
  // The id and the request are moved into the task so that they outlive this call while it waits
  // on the misc thread.
  ui::ThreadManager::PostTask(ui::kThreadMisc, ToWeakCallback([this, asyncID = std::move(asyncID),
                                                               request = std::move(request)] {
                                // The answer does not report whether the write happened; a refused
                                // name still answers with the file name and its relative path.
                                LocalDataStore(*this).Write(request);
                                const std::string local_path = MakeRelativeDataPath(
                                    request.appID.c_str(), request.version, request.fileName.c_str());
                                AnsReq(asyncID, DumpJsonText({{"fileName", request.fileName},
                                                              {"localPath", local_path}}));
                              }));
}

void eJSRouteCmd::async_get(std::string asyncID, _LocalData request) {
  ui::ThreadManager::PostTask(ui::kThreadMisc, ToWeakCallback([this, asyncID = std::move(asyncID),
                                                               request = std::move(request)] {
                                const LocalDataStore store(*this);
                                const auto file = store.Locate(request.appID, request.version, request.fileName);
                                std::string row;
                                // A refused name and an unreadable file both answer with the error
                                // object; a row that reads as empty is still a fileRow answer.
                                const bool read = file && store.ReadRow(*file, request.appID, row);
                                AnsReq(asyncID, read ? DumpJsonText({{"fileRow", row}})
                                                     : DumpJsonText({{"error", "bad"}}));
                              }));
}
