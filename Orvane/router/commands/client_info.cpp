// Page commands that tell the page about the client and its local folders, and the one
// that opens a URL in the system browser. All run on the UI thread and answer at once.

#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "Orvane/router/client_info.h"
#include "Orvane/router/command_context.h"
#include "Orvane/router/command_table.h"
#include "Orvane/router/commands/command_families.h"
#include "Orvane/router/request_records.h"
#include "common/settings/settings.h"
#include "common/text/json_text.h"

namespace {

// The one-key answer {"path": ...} of the folder commands.
std::string PathAnswer(const std::string& path) { return DumpJsonText({{"path", path}}); }


void Rsp_getBaseParameter(CommandContext& context, const PageCall& call, const std::string&) {
  nlohmann::json parameters = nlohmann::json::object();
  try {
    parameters["Language"] = "zh-CN";
    // The channel read last stays the default, so a key removed later keeps its value.
    parameters["ChannelName"] = ReadChannelSetting(context.app_folder());
    parameters["DeviceType"] = 8;
    parameters["IMEI"] = "WIN_IMEI";
    parameters["Version"] = std::to_string(context.services().version_number);
    parameters["VersionName"] = context.services().version_text;
    parameters["DeviceCode"] = "";
    parameters["PackageType"] = "com.fenwaro.mobile";
    parameters["RequestSource"] = 6;
    parameters["property"] = "WIN_property";
  } catch (const std::exception&) {
    // Answer with the keys set so far.
  }
  call.Answer(DumpJsonText(parameters));
}

void Rsp_getDomain(CommandContext&, const PageCall& call, const std::string&) { call.Answer(""); }

void Rsp_getLocalDataPath(CommandContext& context, const PageCall& call, const std::string&) {
  call.Answer(SchemeUrlForPath("elocal", context.data_folder() + "/"));
}

// These three hold the call and answer it at once, keeping the id: an asyncID used once
// for any of them is ignored by every later command that holds its call.
void Rsp_getTrainingDir(CommandContext& context, const PageCall& call, const std::string&) {
  if (const auto job = call.Hold()) job->AnswerKeepingId(PathAnswer(context.models_folder()));
}

void Rsp_getTrainingEditPath(CommandContext& context, const PageCall& call, const std::string&) {
  if (const auto job = call.Hold()) {
    job->AnswerKeepingId(PathAnswer("http://127.0.0.1:" + std::to_string(context.annotation_port())));
  }
}

void Rsp_getMapRouteDir(CommandContext& context, const PageCall& call, const std::string&) {
  if (const auto job = call.Hold()) job->AnswerKeepingId(PathAnswer(context.assets_folder() + "/kivard"));
}

// No answer of any kind. Only web and mail URLs are handed on, never through a shell.
void Rsp_openBrowser(CommandContext& context, const PageCall&, const std::string& param) {
  _openBrowser request;
  ParseRequest(param, request);
  if (!request.url.empty()) context.services().open_in_browser(request.url);
}

}  // namespace

void RegisterClientInfoCommands(CommandTable& table, CommandContext& context) {
  table.AddCommand("getBaseParameter", context, Rsp_getBaseParameter);
  table.AddCommand("openBrowser", context, Rsp_openBrowser);
  table.AddCommand("getDomain", context, Rsp_getDomain);
  table.AddCommand("getLocalDataPath", context, Rsp_getLocalDataPath);
  table.AddCommand("getTrainingDir", context, Rsp_getTrainingDir);
  table.AddCommand("getTrainingEditPath", context, Rsp_getTrainingEditPath);
  table.AddCommand("getMapRouteDir", context, Rsp_getMapRouteDir);
}
