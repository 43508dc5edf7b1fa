// The page commands "buildLocalData" and "buildTrainingData": pack application data
// with 7-Zip on "kThreadMisc" and upload the archive, and the router's archive commands.
// Refusals of "buildLocalData" answer at once and keep the request id taken; everything
// else answers {"code","error","message"} once the worker is done.

#include <unistd.h>

#include <sys/stat.h>

#include <utility>

#include "Orvane/packing/list_names.h"
#include "Orvane/packing/package_plan.h"
#include "Orvane/packing/seven_zip.h"
#include "Orvane/router/eJSRouteCmd.h"
#include "Orvane/store/local_data_files.h"
#include "Orvane/upload/uploads.h"
#include "common/misctools/misctools.h"
#include "common/pathcheck/safe_path.h"
#include "common/text/json_text.h"
#include "toolkit/thread.h"
#include "toolkit/thread_check.h"

namespace {

const char* TextOrEmpty(const char* text) { return text ? text : ""; }

bool IsFolder(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

PackageBuilder eJSRouteCmd::Packer() const {
  return PackageBuilder({GetArchiverPath(app_folder_), data_folder_, GetTempDirectory(), zip_work_folder_});
}

int eJSRouteCmd::BuildPackage(const std::vector<PackageEntry>& entries, const std::string& appID,
                              std::string& archive, std::string& output) const {
  UI_REQUIRE_THREAD(ui::kThreadMisc);
  return Packer().PackFiles(entries, appID, TaskFileKey(appID), archive, output);
}

int eJSRouteCmd::ZipFolder(const std::string& folder, const std::string& suffix, std::string& archive,
                           std::string& output) const {
  UI_REQUIRE_THREAD(ui::kThreadMisc);
  return Packer().PackFolder(folder, suffix, archive, output);
}

int eJSRouteCmd::UnzipTo(const std::string& archive, const std::string& destination, std::string& output) const {
  return SevenZip(GetArchiverPath(app_folder_), data_folder_).Unpack(archive, destination, output);
}

void eJSRouteCmd::Rsp_buildLocalData(ui::CefControl* control, const char* param, const char* asyncID,
                                     const char* ddframe) {
  const std::string id = TextOrEmpty(asyncID);
  const std::string frame = TextOrEmpty(ddframe);
  const std::optional<CommandJob> job = StartJob(control, id, frame);
  if (!job) return;
  _buildLocalData request;
  ParseRequest(param, request);

  if (request.fileNames.size() != request.localPaths.size()) {
    AsyncRsp(control, DumpJsonText({{"error", 2}}), id, frame);
    return;
  }
  PackagePlan plan = PlanPackage(data_folder_, request.appID, request.version, request.localPaths, request.fileNames);
  if (!plan.missing.empty()) {
    AsyncRsp(control, DumpJsonText({{"error", 1}, {"fileList", plan.missing}}), id, frame);
    return;
  }
  ui::ThreadManager::PostTask(
      ui::kThreadMisc, ToWeakCallback([this, entries = std::move(plan.entries), appID = std::move(request.appID),
                                       job = *job, sign = std::move(request.sign)] {
        ZipAndUpload(entries, appID, job, sign);
      }));
}

void eJSRouteCmd::Rsp_buildTrainingData(ui::CefControl* control, const char* param, const char* asyncID,
                                        const char* ddframe) {
  const std::optional<CommandJob> job = StartJob(control, TextOrEmpty(asyncID), TextOrEmpty(ddframe));
  if (!job) return;
  _buildTrainingData request;
  ParseRequest(param, request);
  ui::ThreadManager::PostTask(
      ui::kThreadMisc, ToWeakCallback([this, folder = std::move(request.localDir), name = std::move(request.fileName),
                                       job = *job, sign = std::move(request.sign)] {
        ZipTrainingAndUpload(folder, name, job, sign);
      }));
}

void eJSRouteCmd::ZipAndUpload(const std::vector<PackageEntry>& entries, const std::string& appID,
                               const CommandJob& job, const _OBS_SIGN& sign) {
  UI_REQUIRE_THREAD(ui::kThreadMisc);
  std::string archive, output;
  const int exit_code = BuildPackage(entries, appID, archive, output);
  UploadAndAnswer(exit_code, archive, std::move(output), job, sign);
}

void eJSRouteCmd::ZipTrainingAndUpload(const std::string& localDir, const std::string& fileName,
                                       const CommandJob& job, const _OBS_SIGN& sign) {
  UI_REQUIRE_THREAD(ui::kThreadMisc);
  // An absolute folder is packed as it is; a relative one must lie in the data folder,
  // where 7-Zip resolves it. The name only follows the archive's unique name.
  const std::string converted = WithoutDotComponents(ToForwardSlashes(localDir));
  std::string folder;  // empty: refused
  if (!PageAbsolutePath(converted).empty()) {
    if (IsFolder(converted)) folder = converted;
  } else if (const auto joined = JoinUnderFolder(data_folder_, converted); joined && IsFolder(*joined)) {
    folder = converted;
  }
  std::string archive, output;
  int exit_code = -1;
  if (!folder.empty() && (fileName.empty() || IsSafeName(fileName))) {
    exit_code = ZipFolder(folder, fileName, archive, output);
  }
  UploadAndAnswer(exit_code, archive, std::move(output), job, sign);
}

void eJSRouteCmd::UploadAndAnswer(int exit_code, const std::string& archive, std::string output,
                                  const CommandJob& job, const _OBS_SIGN& sign) const {
  int code = -1;
  int error = 404;
  std::string message = std::move(output);
  if (exit_code == 0) {
    const UploadResult result = upload_method_ == "default"
                                    ? QiniuPutFile(sign.Domain, sign.UploadToken, sign.FilePath, archive)
                                    : HttpPutFile(sign.UploadToken, archive);
    unlink(archive.c_str());
    code = result.code;
    error = 0;
    message = result.message;
  }
  job.Answer(DumpJsonText({{"code", code}, {"error", error}, {"message", message}}));
}
