// The page's device bridge: "connect_device_socket", "device_socket_send" and
// "device_socket_heartbeat", whose answers the device clients manager gives through the
// calls' jobs, and the manager's reports, which reach the page as "device_socket_message"
// events.

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Orvane/devices/eClientsManager.h"
#include "Orvane/router/bridge_records.h"
#include "Orvane/router/commands/command_families.h"
#include "Orvane/router/commands/device_bridge.h"
#include "Orvane/router/eJSRouteCmd.h"
#include "Orvane/router/request_records.h"
#include "Orvane/store/device_screenshot.h"
#include "common/logging/logging.h"
#include "common/misctools/misctools.h"
#include "common/text/hash_text.h"
#include "common/text/json_text.h"
#include "common/text/textcodec.h"
#include "toolkit/thread.h"
#include "toolkit/thread_check.h"

namespace {

constexpr char kDeviceMessageEvent[] = "device_socket_message";
// What the page reads in a write-error event, whatever the link's code was.
constexpr int kGivenUpError = 404;

// Whether the rewritten message keeps the screenshot's image: only when its file could not
// be written where it belonged (a full disk), so that the page still has it. A stored image
// goes, and so does one without a place (its folder missing) or without content (text
// that does not decode).
bool KeepsImage(ScreenshotStore stored) { return stored == ScreenshotStore::kWriteFailed; }

// The screenshot of a kBridgeAnswer message is stored and its image taken out of the text.
void RewriteAnswerScreenshot(const std::string& data_folder, _BridgeMsg& message, std::string& text) {
  _BridgeData body;
  ParseRequest(message.data, body);
  if (body.type != kScreenshotType) return;
  _ScreenShot shot;
  ParseRequest(body.data, shot);
  if (!KeepsImage(StoreDeviceScreenshot(data_folder, body.appID, body.version, shot.localPath, shot.img))) {
    shot.img.clear();
  }
  body.data = DumpJsonText(ToJson(shot));
  message.data = DumpJsonText(ToJson(body));
  text = DumpJsonText(ToJson(message));
}

// The screenshot of a kBridgeCommand message likewise; its nested records come back to
// the page as JSON strings.
void RewriteCommandScreenshot(const std::string& data_folder, std::string& text) {
  _BridgeCmd command;
  ParseRequest(text, command);
  _BridgeCmdData& body = command.data;
  if (body.type != kScreenshotType) return;
  _ScreenShot& shot = body.data;
  if (!KeepsImage(StoreDeviceScreenshot(data_folder, body.appID, std::to_string(body.version), shot.localPath,
                                       shot.img))) {
    shot.img.clear();
  }
  nlohmann::json inner = ToJson(body);
  inner["data"] = DumpJsonText(ToJson(shot));
  nlohmann::json outer = ToJson(command);
  outer["data"] = DumpJsonText(inner);
  text = DumpJsonText(outer);
}

// Screenshots are stored and taken out; every other message stays exactly as received.
void RewriteDeviceMessage(const std::string& data_folder, std::string& text) {
  _BridgeMsg message;
  ParseRequest(text, message);
  if (message.cmdType == kBridgeAnswer) {
    RewriteAnswerScreenshot(data_folder, message, text);
  } else if (message.cmdType == kBridgeCommand) {
    RewriteCommandScreenshot(data_folder, text);
  }
}

}  // namespace

std::uint64_t DeviceIdFromText(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 10); }

void AttachDeviceBridge(eJSRouteCmd& router) {
  const std::weak_ptr<ui::WeakFlag> alive = router.GetWeakFlag();
  eClientsManager::Reports reports;
  reports.message = [&router, alive](std::uint64_t device_id, std::string& message) {
    if (!alive.expired()) router.BridgeRecvData(device_id, message);
  };
  reports.given_up = [&router, alive](std::uint64_t device_id, const std::string& request_id, int code) {
    if (!alive.expired()) router.BridgeErrData(device_id, request_id, code);
  };
  router.context().devices().SetReports(std::move(reports));
}

// ---- page commands (UI thread) ----

namespace {

// A refused message answers its call (on the control thread, posted on by the job).
eClientsManager::RefusedAnswer RefusalAnswers(const CommandJob& job) {
  return [job](std::string answer) { job.Answer(std::move(answer)); };
}

// The call waits for the device's connection without taking its id; the manager holds its
// answer, one per device (a call for a device that another call already waits for is
// never answered).
void Rsp_connect_device_socket(CommandContext& context, const PageCall& call, const std::string& param) {
  _connect_device_socket request;
  ParseRequest(param, request);
  const std::uint64_t device_id = HashText(FormatString("%s:%d", request.ip.c_str(), request.port));
  context.devices().Connect(device_id, request.ip.c_str(), static_cast<short>(request.port),
                            static_cast<short>(request.filePort),
                            [job = call.HoldWithoutId(), device_id] {
                              job.Answer(DumpJsonText({{"id", std::to_string(device_id)}}));
                            });
}

// Answered only when the link refuses the message.
void Rsp_device_socket_send(CommandContext& context, const PageCall& call, const std::string& param) {
  const std::optional<CommandJob> job = call.Hold();
  if (!job) return;
  _device_socket_send request;
  ParseRequest(param, request);
  context.devices().SendData(DeviceIdFromText(request.id), job->id(), request.data, RefusalAnswers(*job));
}

void Rsp_device_socket_heartbeat(CommandContext& context, const PageCall& call, const std::string& param) {
  _device_socket_send request;
  ParseRequest(param, request);
  const std::optional<CommandJob> job = call.Hold();
  if (!job) return;
  context.devices().SendHeartbeat(DeviceIdFromText(request.id), job->id(), request.data, RefusalAnswers(*job));
}

}  // namespace

void RegisterDeviceBridgeCommands(CommandTable& table, CommandContext& context) {
  table.AddCommand("connect_device_socket", context, Rsp_connect_device_socket);
  table.AddCommand("device_socket_send", context, Rsp_device_socket_send);
  table.AddCommand("device_socket_heartbeat", context, Rsp_device_socket_heartbeat);
}

// ---- reports of the device clients manager ("kThreadControl") ----

void eJSRouteCmd::BridgeRecvData(std::uint64_t device_id, std::string& data) {
  UI_REQUIRE_THREAD(ui::kThreadControl);
  RewriteDeviceMessage(context_.data_folder(), data);
  std::string event = DumpJsonText({{"data", std::move(data)}, {"id", std::to_string(device_id)}});
  ui::ThreadManager::PostTask(ui::kThreadUI, ToWeakCallback([this, event = std::move(event)] {
                                callJavascript(control(), kDeviceMessageEvent, event, std::string());
                              }));
}

void eJSRouteCmd::BridgeErrData(std::uint64_t device_id, const std::string& reqid, int /*code*/) {
  UI_REQUIRE_THREAD(ui::kThreadControl);
  std::string event =
      DumpJsonText({{"asyncID", reqid}, {"err", kGivenUpError}, {"id", std::to_string(device_id)}});
  ui::ThreadManager::PostTask(ui::kThreadUI, ToWeakCallback([this, event = std::move(event)] {
                                ORV_LOG("error", "bridge err data: ts:%lld, %s",
                                        static_cast<long long>(GetTickMilliseconds()), event.c_str());
                                callJavascript(control(), kDeviceMessageEvent, event, std::string());
                              }));
}
