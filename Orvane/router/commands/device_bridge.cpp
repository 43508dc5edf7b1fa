// The page's device bridge: "connect_device_socket", "device_socket_send" and
// "device_socket_heartbeat", and the reports of the device clients manager, which
// reach the page as answers and as "device_socket_message" events.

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

namespace {

constexpr char kDeviceMessageEvent[] = "device_socket_message";
// What the page reads in a write-error event, whatever the link's code was.
constexpr int kGivenUpError = 404;

// The screenshot of a kBridgeAnswer message is stored and its image taken out of the text.
void RewriteAnswerScreenshot(const std::string& data_folder, _BridgeMsg& message, std::string& text) {
  _BridgeData body;
  ParseRequest(message.data, body);
  if (body.type != kScreenshotType) return;
  _ScreenShot shot;
  ParseRequest(body.data, shot);
  // An image that could not be stored stays in the message for the page.
  if (StoreDeviceScreenshot(data_folder, body.appID, body.version, shot.localPath, shot.img)) shot.img.clear();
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
  if (StoreDeviceScreenshot(data_folder, body.appID, std::to_string(body.version), shot.localPath, shot.img)) {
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
  reports.connected = [&router, alive](std::uint64_t device_id) {
    if (!alive.expired()) router.ConnectCB(device_id);
  };
  reports.message = [&router, alive](std::uint64_t device_id, std::string& message) {
    if (!alive.expired()) router.BridgeRecvData(device_id, message);
  };
  reports.answer = [&router, alive](std::string request_id, std::string answer) {
    if (!alive.expired()) router.AnswerDeviceRequest(std::move(request_id), std::move(answer));
  };
  reports.given_up = [&router, alive](std::uint64_t device_id, const std::string& request_id, int code) {
    if (!alive.expired()) router.BridgeErrData(device_id, request_id, code);
  };
  router.context().devices().SetReports(std::move(reports));
}

// ---- page commands (UI thread) ----

namespace {

void Rsp_connect_device_socket(eJSRouteCmd& router, CommandContext& context, const PageCall& call,
                               const std::string& param) {
  _connect_device_socket request;
  ParseRequest(param, request);
  const std::uint64_t device_id = HashText(FormatString("%s:%d", request.ip.c_str(), request.port));
  router.AwaitConnection(device_id, call);
  context.devices().Connect(device_id, request.ip.c_str(), static_cast<short>(request.port),
                            static_cast<short>(request.filePort));
}

void Rsp_device_socket_send(CommandContext& context, const PageCall& call, const std::string& param) {
  const std::optional<CommandJob> job = call.Hold();
  if (!job) return;
  _device_socket_send request;
  ParseRequest(param, request);
  // Answered only when the link refuses the message.
  context.devices().SendData(DeviceIdFromText(request.id), job->id(), request.data);
}

void Rsp_device_socket_heartbeat(CommandContext& context, const PageCall& call, const std::string& param) {
  _device_socket_send request;
  ParseRequest(param, request);
  const std::optional<CommandJob> job = call.Hold();
  if (!job) return;
  context.devices().SendHeartbeat(DeviceIdFromText(request.id), job->id(), request.data);
}

}  // namespace

void RegisterDeviceBridgeCommands(eJSRouteCmd& router, CommandContext& context) {
  router.AddCommand("connect_device_socket", [&router, &context](const PageCall& call, const std::string& param) {
    Rsp_connect_device_socket(router, context, call, param);
  });
  router.AddCommand("device_socket_send", context, Rsp_device_socket_send);
  router.AddCommand("device_socket_heartbeat", context, Rsp_device_socket_heartbeat);
}

void eJSRouteCmd::AwaitConnection(std::uint64_t device_id, const PageCall& call) {
  // A call already waiting for this device keeps its place; a second one is not answered.
  if (!connect_requests_.contains(device_id)) {
    connect_requests_.emplace(device_id, NewRequest(call.control(), call.id(), call.frame()));
  }
}

// ---- reports of the device clients manager ("kThreadControl") ----

void eJSRouteCmd::ConnectCB(std::uint64_t device_id) {
  ui::ThreadManager::PostTask(ui::kThreadUI, ToWeakCallback([this, device_id] {
                                const auto it = connect_requests_.find(device_id);
                                if (it == connect_requests_.end()) return;  // a reconnect
                                const std::shared_ptr<JS_CMD> request = it->second;
                                connect_requests_.erase(it);
                                AsyncRsp(request->control.get(), DumpJsonText({{"id", std::to_string(device_id)}}),
                                         request->asyncID, request->ddframe);
                              }));
}

void eJSRouteCmd::BridgeRecvData(std::uint64_t device_id, std::string& data) {
  RewriteDeviceMessage(context_.data_folder(), data);
  std::string event = DumpJsonText({{"data", std::move(data)}, {"id", std::to_string(device_id)}});
  ui::ThreadManager::PostTask(ui::kThreadUI, ToWeakCallback([this, event = std::move(event)] {
                                callJavascript(control(), kDeviceMessageEvent, event, std::string());
                              }));
}

void eJSRouteCmd::BridgeErrData(std::uint64_t device_id, const std::string& reqid, int /*code*/) {
  std::string event =
      DumpJsonText({{"asyncID", reqid}, {"err", kGivenUpError}, {"id", std::to_string(device_id)}});
  ui::ThreadManager::PostTask(ui::kThreadUI, ToWeakCallback([this, event = std::move(event)] {
                                ORV_LOG("error", "bridge err data: ts:%lld, %s",
                                        static_cast<long long>(GetTickMilliseconds()), event.c_str());
                                callJavascript(control(), kDeviceMessageEvent, event, std::string());
                              }));
}
