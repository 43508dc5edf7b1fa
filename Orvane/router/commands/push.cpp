// The page command "pushLocalData": packs files of one application version from the data
// folder on "kThreadMisc" and pushes the archive to a connected device over its file link.
// The page sees "progressBarUpdate" events while the archive travels and one answer at the
// end; refusals answer at once and keep the request id taken. The archive is deleted once
// the device has it, and stays in the zip work folder when the push fails.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Orvane/devices/eClientsManager.h"
#include "Orvane/packing/package_plan.h"
#include "Orvane/router/command_context.h"
#include "Orvane/router/command_table.h"
#include "Orvane/router/commands/command_families.h"
#include "Orvane/router/commands/device_bridge.h"
#include "Orvane/router/request_records.h"
#include "services/eAVClient/eAVClient.h"
#include "common/logging/logging.h"
#include "common/text/json_text.h"
#include "common/text/textcodec.h"
#include "toolkit/thread.h"
#include "toolkit/thread_check.h"

namespace {

// Pushes ("kThreadMisc"): pack the planned files, answer {"code":404,"error":<7-Zip's
// output>} when that fails, else hand the archive to the device's file link, whose
// reports reach OnPushProgress on the UI thread: progress events, then the answer
// {"code":0,"error":""} with the archive and its reserved name deleted, or
// {"code":404,"error":"err:<code>"} with the archive kept: the link may still take the file
// up again once it reconnects.
void PushPackage(const CommandContext& context, const std::vector<PackageEntry>& entries, const std::string& appID,
                 const CommandJob& job, std::uint64_t device_id);
void OnPushProgress(const CommandContext& context, const CommandJob& job, const std::string& archive,
                    std::uint64_t sent, std::uint64_t total, int code);

void Rsp_pushLocalData(CommandContext& context, const PageCall& call, const std::string& param) {
  const std::optional<CommandJob> job = call.Hold();
  if (!job) return;
  _pushLocalData request;
  ParseRequest(param, request);

  PackagePlan plan = PlanPushPackage(context.data_folder(), request.appID, request.version, request.localPaths);
  const std::uint64_t device_id = DeviceIdFromText(request.id);
  if (!plan.missing.empty()) {
    ORV_LOG("file", "!!!pushlocaldata MissFile");
    job->AnswerKeepingId(DumpJsonText({{"error", "miss file"}, {"id", request.id}, {"miss", plan.missing}}));
    return;
  }
  if (plan.entries.empty()) {
    ORV_LOG("file", "!!!pushlocaldata File is zero");
    job->AnswerKeepingId(DumpJsonText({{"error", "no"}, {"id", request.id}}));
    return;
  }
  ui::ThreadManager::PostTask(ui::kThreadMisc,
                              context.ToWeakCallback([&context, entries = std::move(plan.entries),
                                                      appID = std::move(request.appID), job = *job, device_id] {
                                PushPackage(context, entries, appID, job, device_id);
                              }));
}

void PushPackage(const CommandContext& context, const std::vector<PackageEntry>& entries, const std::string& appID,
                 const CommandJob& job, std::uint64_t device_id) {
  UI_REQUIRE_THREAD(ui::kThreadMisc);
  std::string archive, output;
  if (context.BuildPackage(entries, appID, archive, output) != 0) {
    ORV_LOG("eJSRouteCmd", "###--- zip fail in pushLocalData");
    job.Answer(DumpJsonText({{"code", 404}, {"error", output}}));
    return;
  }
  // The request id names the transfer on the link, so the same request is never pushed twice.
  context.devices().SendFile(
      device_id, job.id(), archive, context.GetWeakFlag(), ui::kThreadUI,
      [&context, job](std::string, std::string path, std::uint64_t sent, std::uint64_t total, int code) {
        OnPushProgress(context, job, path, sent, total, code);
      });
}

void OnPushProgress(const CommandContext& context, const CommandJob& job, const std::string& archive,
                    std::uint64_t sent, std::uint64_t total, int code) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  const float size = static_cast<float>(total);
  if (code == eAVClient::kFileProgress) {
    job.Progress(archive, size, total == 0 ? 0.0f : static_cast<float>(sent) / size);
  } else if (code == eAVClient::kFileDone) {
    job.Progress(archive, size, 1.0f);
    context.Packer().RemoveArchive(archive);
    job.Answer(R"({"code":0,"error":""})");
  } else if (code < 0) {
    job.Answer(DumpJsonText({{"code", 404}, {"error", FormatString("err:%d", code)}}));
  }
}

}  // namespace

void RegisterPushCommands(CommandTable& table, CommandContext& context) {
  table.AddCommand("pushLocalData", context, Rsp_pushLocalData);
}
