// The page command "pushLocalData": packs files of one application version from the data
// folder on "kThreadMisc" and pushes the archive to a connected device over its file link.
// The page sees "progressBarUpdate" events while the archive travels and one answer at the
// end; refusals answer at once and keep the request id taken. The archive is deleted once
// the device has it, and stays in the zip work folder when the push fails.

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Orvane/devices/eClientsManager.h"
#include "Orvane/packing/package_plan.h"
#include "Orvane/router/commands/device_bridge.h"
#include "Orvane/router/eJSRouteCmd.h"
#include "Orvane/router/request_reader.h"
#include "common/eAVClient/eAVClient.h"
#include "common/logging/logging.h"
#include "common/text/json_text.h"
#include "common/text/textcodec.h"
#include "toolkit/thread.h"
#include "toolkit/thread_check.h"

void eJSRouteCmd::Rsp_pushLocalData(ui::CefControl* control, const char* param, const char* asyncID,
                                    const char* ddframe) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  const std::optional<CommandJob> job = StartJob(control, asyncID, ddframe);
  if (!job) return;
  _pushLocalData request;
  ParseRequest(param, request);

  PackagePlan plan = PlanPushPackage(data_folder_, request.appID, request.version, request.localPaths);
  const std::uint64_t device_id = DeviceIdFromText(request.id);
  if (!plan.missing.empty()) {
    ORV_LOG("file", "!!!pushlocaldata MissFile");
    AsyncRsp(control, DumpJsonText({{"error", "miss file"}, {"id", request.id}, {"miss", plan.missing}}), asyncID,
             ddframe);
    return;
  }
  if (plan.entries.empty()) {
    ORV_LOG("file", "!!!pushlocaldata File is zero");
    AsyncRsp(control, DumpJsonText({{"error", "no"}, {"id", request.id}}), asyncID, ddframe);
    return;
  }
  ui::ThreadManager::PostTask(ui::kThreadMisc,
                              ToWeakCallback([this, entries = std::move(plan.entries),
                                              appID = std::move(request.appID), job = *job, device_id] {
                                PushPackage(entries, appID, job, device_id);
                              }));
}

void eJSRouteCmd::PushPackage(const std::vector<PackageEntry>& entries, const std::string& appID,
                              const CommandJob& job, std::uint64_t device_id) {
  UI_REQUIRE_THREAD(ui::kThreadMisc);
  std::string archive, output;
  if (BuildPackage(entries, appID, archive, output) != 0) {
    ORV_LOG("eJSRouteCmd", "###--- zip fail in pushLocalData");
    job.Answer(DumpJsonText({{"code", 404}, {"error", output}}));
    return;
  }
  // The request id names the transfer on the link, so the same request is never pushed twice.
  eClientsManager::get_mutable_instance().SendFile(
      device_id, job.id(), archive, GetWeakFlag(), ui::kThreadUI,
      [this, job](std::string, std::string path, std::uint64_t sent, std::uint64_t total, int code) {
        OnPushProgress(job, path, sent, total, code);
      });
}

void eJSRouteCmd::OnPushProgress(const CommandJob& job, const std::string& archive, std::uint64_t sent,
                                 std::uint64_t total, int code) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  const float size = static_cast<float>(total);
  if (code == eAVClient::kFileProgress) {
    job.Progress(archive, size, total == 0 ? 0.0f : static_cast<float>(sent) / size);
  } else if (code == eAVClient::kFileDone) {
    job.Progress(archive, size, 1.0f);
    unlink(archive.c_str());
    job.Answer(R"({"code":0,"error":""})");
  } else if (code < 0) {
    job.Answer(DumpJsonText({{"code", 404}, {"error", FormatString("err:%d", code)}}));
  }
}
