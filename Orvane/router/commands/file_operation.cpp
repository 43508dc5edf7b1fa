// The page command "fileOperation": reads, writes, deletes and copies files and folders
// by absolute path, with the store's file classes but without its layout or its task-file
// encryption. "set" and "get" run on "kThreadMisc" and answer through AnsReq; "delete"
// and "copy" run at once on the UI thread. Paths from the page may use "\\" as separator.

#include <stdlib.h>
#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "Orvane/router/eJSRouteCmd.h"
#include "Orvane/store/base64_file.h"
#include "Orvane/store/local_data_files.h"
#include "Orvane/store/whole_file.h"
#include "Orvane/store/yaml_to_json.h"
#include "common/logging/logging.h"
#include "common/misctools/misctools.h"
#include "common/pathcheck/safe_path.h"
#include "common/text/json_text.h"
#include "toolkit/thread.h"

namespace {

const char* TextOrEmpty(const char* text) { return text ? text : ""; }

std::string DoneAnswer(const char* type) { return DumpJsonText({{"code", 0}, {"error", "none"}, {"type", type}}); }

std::string ResolvedPath(const char* path) {
  if (!path || !*path) return {};
  const std::unique_ptr<char, decltype(&free)> resolved(realpath(path, nullptr), &free);
  return resolved ? std::string(resolved.get()) : std::string();
}

// True when the resolved folder is the home folder or one that holds it.
bool HoldsHome(const std::string& folder, const std::string& home) {
  if (home.empty()) return false;
  return home == folder || home.rfind(folder == "/" ? folder : folder + "/", 0) == 0;
}

// The root folder, the user's home folder and every folder that holds it are never removed
// as a whole, however the page spells them ("<home>/.." included).
bool HoldsTheHomeFolder(const std::string& folder) {
  const std::string resolved = ResolvedPath(folder.c_str());
  if (resolved.empty()) return false;
  if (resolved == "/" || HoldsHome(resolved, ResolvedPath(getenv("HOME")))) return true;
  const passwd* user = getpwuid(getuid());
  return user && HoldsHome(resolved, ResolvedPath(user->pw_dir));
}

// Logs "<operation> failed" with the request's path unless `done`; the answer stays.
void LogIfFailed(bool done, const char* operation, const _FILEOPERATION& request) {
  if (!done) ORV_LOG("EJSRouteCmd", "fileOperation %s failed: %s", operation, request.filePath.c_str());
}

bool DeleteByPath(const _FILEOPERATION& request) {
  std::string path = PageAbsolutePath(request.filePath);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return false;
  struct stat status {};
  if (lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && HoldsTheHomeFolder(path)) return false;
  return DeletePath(path);
}

// A regular file goes into the folder "to" under its own name; anything else is copied as
// a folder tree to "to"/"fileRow".
bool CopyByPath(const _FILEOPERATION& request) {
  const std::string source = PageAbsolutePath(request.filePath);
  std::string folder = PageAbsolutePath(request.to);
  if (source.empty() || folder.empty()) return false;
  if (folder.back() != '/') folder += '/';

  struct stat status {};
  if (lstat(source.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
    std::string name;
    if (!GetFileNameFromPath(source, name)) return false;
    const std::string target = folder + name;
    return CreateParentFolder(target) && (IsSameFile(source, target) || CopyFileReplacing(source, target));
  }
  // The new folder's name is one plain name; CopyFolder refuses a target inside the source.
  return IsSafeName(request.fileRow) && CopyFolder(source, folder + request.fileRow);
}

}  // namespace

void eJSRouteCmd::Rsp_fileOperation(ui::CefControl* control, const char* param, const char* asyncID,
                                    const char* ddframe) {
  _FILEOPERATION request;
  ParseRequest(param, request);
  const std::string id = TextOrEmpty(asyncID);
  const std::string frame = TextOrEmpty(ddframe);

  if (PostFileWork(control, id, frame, request)) return;

  std::string answer = "{}";
  if (request.type == "delete") {
    LogIfFailed(DeleteByPath(request), "delete", request);
    answer = DoneAnswer("delete");
  } else if (request.type == "copy") {
    LogIfFailed(CopyByPath(request), "copy", request);
    answer = DoneAnswer("copy");
  }
  AsyncRsp(control, std::move(answer), id, frame);
}

void eJSRouteCmd::async_set(std::string asyncID, _FILEOPERATION request) {
  ui::ThreadManager::PostTask(ui::kThreadMisc, ToWeakCallback([this, asyncID = std::move(asyncID),
                                                               request = std::move(request)] {
                                const std::string path = PageAbsolutePath(request.filePath);
                                LogIfFailed(!path.empty() && CreateParentFolder(path) &&
                                                WriteFileRow(path, IsTextExtension(FileExtension(path)),
                                                             request.fileRow),
                                            "write", request);
                                AnsReq(asyncID, DoneAnswer("set"));
                              }));
}

void eJSRouteCmd::async_get(std::string asyncID, _FILEOPERATION request) {
  ui::ThreadManager::PostTask(ui::kThreadMisc, ToWeakCallback([this, asyncID = std::move(asyncID),
                                                               request = std::move(request)] {
                                const std::string path = PageAbsolutePath(request.filePath);
                                const std::string extension = FileExtension(path);
                                const bool text = IsTextExtension(extension);
                                std::string row;
                                const bool read =
                                    !path.empty() && (text ? ReadWholeFile(path, row) : ReadFileAsBase64(path, row));
                                if (!read) {
                                  AnsReq(asyncID, DumpJsonText({{"code", 404}, {"error", "bad"}, {"type", "get"}}));
                                  return;
                                }
                                // YAML that does not convert is answered as its own text.
                                std::string json;
                                if (extension == ".yaml" && YamlToJson(row.c_str(), json) == 0) row = std::move(json);
                                AnsReq(asyncID, DumpJsonText({{"code", 0}, {"fileRow", row}, {"type", "get"}}));
                              }));
}
