// The page commands "buildLocalData" and "buildTrainingData": pack application data
// with 7-Zip on "kThreadMisc" and upload the archive, and the context's archive services.
// Refusals of "buildLocalData" answer at once and keep the request id taken; everything
// else answers {"code","error","message"} once the worker is done.

#include <sys/stat.h>

#include <utility>

#include "Orvane/packing/list_names.h"
#include "Orvane/packing/package_plan.h"
#include "Orvane/packing/seven_zip.h"
#include "Orvane/router/command_context.h"
#include "Orvane/router/command_table.h"
#include "Orvane/router/commands/command_families.h"
#include "Orvane/router/request_records.h"
#include "Orvane/store/local_data_files.h"
#include "common/misctools/misctools.h"
#include "common/pathcheck/safe_path.h"
#include "common/text/json_text.h"
#include "toolkit/thread.h"
#include "toolkit/thread_check.h"

namespace {

bool IsFolder(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

PackageBuilder CommandContext::Packer() const {
  return PackageBuilder({GetArchiverPath(app_folder_), data_folder_, services_.temp_folder, zip_work_folder_},
                        quit_token_);
}

int CommandContext::BuildPackage(const std::vector<PackageEntry>& entries, const std::string& appID,
                                 std::string& archive, std::string& output) const {
  UI_REQUIRE_THREAD(ui::kThreadMisc);
  return Packer().PackFiles(entries, appID, TaskFileKey(appID), archive, output);
}

int CommandContext::ZipFolder(const std::string& folder, const std::string& suffix, std::string& archive,
                              std::string& output) const {
  UI_REQUIRE_THREAD(ui::kThreadMisc);
  return Packer().PackFolder(folder, suffix, archive, output);
}

int CommandContext::UnzipTo(const std::string& archive, const std::string& destination, std::string& output) const {
  return SevenZip(GetArchiverPath(app_folder_), data_folder_, quit_token_).Unpack(archive, destination, output);
}

namespace {

// Packing workers ("kThreadMisc"): pack (a training folder only when it exists, given as
// an absolute path or inside the data folder, and its name suffix is empty or one plain
// name), upload the archive when 7-Zip succeeded and delete it, then answer
// {"code","error","message"}. A quit stops both steps; the answer is then the failure's.
void ZipAndUpload(const CommandContext& context, const std::vector<PackageEntry>& entries, const std::string& appID,
                  const CommandJob& job, const _OBS_SIGN& sign);
void ZipTrainingAndUpload(const CommandContext& context, const std::string& localDir, const std::string& fileName,
                          const CommandJob& job, const _OBS_SIGN& sign);
void UploadAndAnswer(const CommandContext& context, int exit_code, const std::string& archive, std::string output,
                     const CommandJob& job, const _OBS_SIGN& sign);

void Rsp_buildLocalData(CommandContext& context, const PageCall& call, const std::string& param) {
  const std::optional<CommandJob> job = call.Hold();
  if (!job) return;
  _buildLocalData request;
  ParseRequest(param, request);

  if (request.fileNames.size() != request.localPaths.size()) {
    job->AnswerKeepingId(DumpJsonText({{"error", 2}}));
    return;
  }
  PackagePlan plan =
      PlanPackage(context.data_folder(), request.appID, request.version, request.localPaths, request.fileNames);
  if (!plan.missing.empty()) {
    job->AnswerKeepingId(DumpJsonText({{"error", 1}, {"fileList", plan.missing}}));
    return;
  }
  ui::ThreadManager::PostTask(
      ui::kThreadMisc,
      context.ToWeakCallback([&context, entries = std::move(plan.entries), appID = std::move(request.appID),
                              job = *job, sign = std::move(request.sign)] {
        ZipAndUpload(context, entries, appID, job, sign);
      }));
}

void Rsp_buildTrainingData(CommandContext& context, const PageCall& call, const std::string& param) {
  const std::optional<CommandJob> job = call.Hold();
  if (!job) return;
  _buildTrainingData request;
  ParseRequest(param, request);
  ui::ThreadManager::PostTask(
      ui::kThreadMisc,
      context.ToWeakCallback([&context, folder = std::move(request.localDir), name = std::move(request.fileName),
                              job = *job, sign = std::move(request.sign)] {
        ZipTrainingAndUpload(context, folder, name, job, sign);
      }));
}

void ZipAndUpload(const CommandContext& context, const std::vector<PackageEntry>& entries, const std::string& appID,
                  const CommandJob& job, const _OBS_SIGN& sign) {
  UI_REQUIRE_THREAD(ui::kThreadMisc);
  std::string archive, output;
  const int exit_code = context.BuildPackage(entries, appID, archive, output);
  UploadAndAnswer(context, exit_code, archive, std::move(output), job, sign);
}

void ZipTrainingAndUpload(const CommandContext& context, const std::string& localDir, const std::string& fileName,
                          const CommandJob& job, const _OBS_SIGN& sign) {
  UI_REQUIRE_THREAD(ui::kThreadMisc);
  // An absolute folder is packed as it is; a relative one must lie in the data folder,
  // where 7-Zip resolves it. The name only follows the archive's unique name.
  const std::string converted = WithoutDotComponents(ToForwardSlashes(localDir));
  std::string folder;  // empty: refused
  if (!PageAbsolutePath(converted).empty()) {
    if (IsFolder(converted)) folder = converted;
  } else if (const auto joined = JoinUnderFolder(context.data_folder(), converted); joined && IsFolder(*joined)) {
    folder = converted;
  }
  std::string archive, output;
  int exit_code = -1;
  if (!folder.empty() && (fileName.empty() || IsSafeName(fileName))) {
    exit_code = context.ZipFolder(folder, fileName, archive, output);
  }
  UploadAndAnswer(context, exit_code, archive, std::move(output), job, sign);
}

void UploadAndAnswer(const CommandContext& context, int exit_code, const std::string& archive, std::string output,
                     const CommandJob& job, const _OBS_SIGN& sign) {
  int code = -1;
  int error = 404;
  std::string message = std::move(output);
  if (exit_code == 0 && context.quit_token().stop_requested()) {
    context.Packer().RemoveArchive(archive);
  } else if (exit_code == 0) {
    const CommandServices& services = context.services();
    const UploadResult result =
        context.upload_method() == "default"
            ? services.vendor_upload(sign.Domain, sign.UploadToken, sign.FilePath, archive, context.quit_token())
            : services.put_upload(sign.UploadToken, archive, context.quit_token());
    context.Packer().RemoveArchive(archive);
    code = result.code;
    error = 0;
    message = result.message;
  }
  job.Answer(DumpJsonText({{"code", code}, {"error", error}, {"message", message}}));
}

}  // namespace

void RegisterPackingCommands(CommandTable& table, CommandContext& context) {
  table.AddCommand("buildLocalData", context, Rsp_buildLocalData);
  table.AddCommand("buildTrainingData", context, Rsp_buildTrainingData);
}
