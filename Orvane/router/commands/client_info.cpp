// Page commands that tell the page about the client and its local folders, and the one
// that opens a URL in the system browser. All run on the UI thread and answer at once.

#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "Orvane/router/client_info.h"
#include "Orvane/router/eJSRouteCmd.h"
#include "Orvane/router/request_reader.h"
#include "common/settings/settings.h"
#include "common/text/json_text.h"
#include "platform/open_url.h"

namespace {

// The one-key answer {"path": ...} of the folder commands.
std::string PathAnswer(const std::string& path) { return DumpJsonText({{"path", path}}); }

}  // namespace

void eJSRouteCmd::Rsp_getBaseParameter(ui::CefControl* control, const char*, const char* asyncID,
                                       const char* ddframe) {
  nlohmann::json parameters = nlohmann::json::object();
  try {
    parameters["Language"] = "zh-CN";
    // The channel read last stays the default, so a key removed later keeps its value.
    parameters["ChannelName"] = ReadChannelSetting(app_folder_);
    parameters["DeviceType"] = 8;
    parameters["IMEI"] = "WIN_IMEI";
    parameters["Version"] = std::to_string(ProgramVersionNumber());
    parameters["VersionName"] = ProgramVersionText();
    parameters["DeviceCode"] = "";
    parameters["PackageType"] = "com.fenwaro.mobile";
    parameters["RequestSource"] = 6;
    parameters["property"] = "WIN_property";
  } catch (const std::exception&) {
    // Answer with the keys set so far.
  }
  AsyncRsp(control, DumpJsonText(parameters), asyncID, ddframe);
}

void eJSRouteCmd::Rsp_getDomain(ui::CefControl* control, const char*, const char* asyncID, const char* ddframe) {
  AsyncRsp(control, "", asyncID, ddframe);
}

void eJSRouteCmd::Rsp_getLocalDataPath(ui::CefControl* control, const char*, const char* asyncID,
                                       const char* ddframe) {
  AsyncRsp(control, SchemeUrlForPath("elocal", data_folder_ + "/"), asyncID, ddframe);
}

// These three record the request first and never remove it: an asyncID used once for
// any of them is ignored by every later command that records requests.
void eJSRouteCmd::Rsp_getTrainingDir(ui::CefControl* control, const char*, const char* asyncID,
                                     const char* ddframe) {
  if (!AddPendingRequest(control, asyncID, ddframe)) return;
  AsyncRsp(control, PathAnswer(models_folder_), asyncID, ddframe);
}

void eJSRouteCmd::Rsp_getTrainingEditPath(ui::CefControl* control, const char*, const char* asyncID,
                                          const char* ddframe) {
  if (!AddPendingRequest(control, asyncID, ddframe)) return;
  AsyncRsp(control, PathAnswer("http://127.0.0.1:" + std::to_string(OstrelvanPort.load())), asyncID, ddframe);
}

void eJSRouteCmd::Rsp_getMapRouteDir(ui::CefControl* control, const char*, const char* asyncID,
                                     const char* ddframe) {
  if (!AddPendingRequest(control, asyncID, ddframe)) return;
  AsyncRsp(control, PathAnswer(assets_folder_ + "/kivard"), asyncID, ddframe);
}

// No answer of any kind. Only web and mail URLs are handed on, never through a shell.
void eJSRouteCmd::Rsp_openBrowser(ui::CefControl*, const char* param, const char*, const char*) {
  _openBrowser request;
  ParseRequest(param, request);
  if (!request.url.empty()) platform::OpenUrlInSystemBrowser(request.url);
}
