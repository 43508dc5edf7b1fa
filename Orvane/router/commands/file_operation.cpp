// The page command "fileOperation": reads, writes, deletes and copies files and folders
// by absolute path, with the store's file classes but without its layout or its task-file
// encryption. "set" and "get" run on "kThreadMisc" and answer through the call's job;
// "delete" and "copy" run at once on the UI thread. Paths from the page may use "\\" as separator.

#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Orvane/router/command_context.h"
#include "Orvane/router/command_table.h"
#include "Orvane/router/commands/command_families.h"
#include "Orvane/router/commands/store_requests.h"
#include "Orvane/router/request_records.h"
#include "Orvane/store/base64_file.h"
#include "Orvane/store/local_data_files.h"
#include "Orvane/store/whole_file.h"
#include "Orvane/store/yaml_to_json.h"
#include "common/misctools/misctools.h"
#include "common/pathcheck/safe_path.h"
#include "common/text/json_text.h"
#include "toolkit/thread.h"

namespace {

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
bool HoldsTheHomeFolder(const std::string& folder, const std::vector<std::string>& home_folders) {
  const std::string resolved = ResolvedPath(folder.c_str());
  if (resolved.empty()) return false;
  if (resolved == "/") return true;
  for (const std::string& home : home_folders) {
    if (HoldsHome(resolved, ResolvedPath(home.c_str()))) return true;
  }
  return false;
}

bool DeleteByPath(const _FILEOPERATION& request, const std::vector<std::string>& home_folders) {
  std::string path = PageAbsolutePath(request.filePath);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return false;
  struct stat status {};
  if (lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && HoldsTheHomeFolder(path, home_folders)) return false;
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

// Writes the file on "kThreadMisc" and answers the done answer of "set".
void PostPathWrite(CommandContext& context, _FILEOPERATION request, CommandJob job) {
  ui::ThreadManager::PostTask(ui::kThreadMisc, context.ToWeakCallback([request = std::move(request),
                                                                       job = std::move(job)] {
                                const std::string path = PageAbsolutePath(request.filePath);
                                LogIfFailed(!path.empty() && CreateParentFolder(path) &&
                                                WriteFileRow(path, IsTextExtension(FileExtension(path)),
                                                             request.fileRow),
                                            "fileOperation", "write", request.filePath);
                                job.Answer(DoneAnswer("set"));
                              }));
}

// Reads the file on "kThreadMisc" and answers its row, or the failure of "get".
void PostPathRead(CommandContext& context, _FILEOPERATION request, CommandJob job) {
  ui::ThreadManager::PostTask(ui::kThreadMisc, context.ToWeakCallback([request = std::move(request),
                                                                       job = std::move(job)] {
                                const std::string path = PageAbsolutePath(request.filePath);
                                const std::string extension = FileExtension(path);
                                const bool text = IsTextExtension(extension);
                                std::string row;
                                const bool read =
                                    !path.empty() && (text ? ReadWholeFile(path, row) : ReadFileAsBase64(path, row));
                                if (!read) {
                                  job.Answer(DumpJsonText({{"code", 404}, {"error", "bad"}, {"type", "get"}}));
                                  return;
                                }
                                // YAML that does not convert is answered as its own text.
                                std::string json;
                                if (extension == ".yaml" && YamlToJson(row.c_str(), json) == 0) row = std::move(json);
                                job.Answer(DumpJsonText({{"code", 0}, {"fileRow", row}, {"type", "get"}}));
                              }));
}

void Rsp_fileOperation(CommandContext& context, const PageCall& call, const std::string& param) {
  _FILEOPERATION request;
  ParseRequest(param, request);
  if (request.type == "set" || request.type == "get") {
    std::optional<CommandJob> job = call.Hold();
    if (!job) return;
    if (request.type == "set") {
      PostPathWrite(context, std::move(request), std::move(*job));
    } else {
      PostPathRead(context, std::move(request), std::move(*job));
    }
    return;
  }

  std::string answer = "{}";
  if (request.type == "delete") {
    LogIfFailed(DeleteByPath(request, context.home_folders()), "fileOperation", "delete", request.filePath);
    answer = DoneAnswer("delete");
  } else if (request.type == "copy") {
    LogIfFailed(CopyByPath(request), "fileOperation", "copy", request.filePath);
    answer = DoneAnswer("copy");
  }
  call.Answer(std::move(answer));
}

}  // namespace

void RegisterFileOperationCommands(CommandTable& table, CommandContext& context) {
  table.AddCommand("fileOperation", context, Rsp_fileOperation);
}
