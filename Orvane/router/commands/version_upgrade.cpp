// The page command "versionUpgrade": when the offered version is newer than the running
// one, the main program ends its helper programs and any running updater, writes the
// update description to a new temporary file ("kst..."), and starts the updater
// "<program folder>update/Kestrup" with the single argument "--parm=<file>". With
// "UpdateType" 1 the program then ends itself 2.5 seconds later, through its orderly quit.
// The command never answers the page. Runs on the UI thread.

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "Orvane/router/command_context.h"
#include "Orvane/router/command_table.h"
#include "Orvane/router/commands/command_families.h"
#include "Orvane/router/request_records.h"
#include "Orvane/store/whole_file.h"
#include "common/logging/logging.h"
#include "common/misctools/misctools.h"
#include "common/text/json_text.h"
#include "common/text/log_text.h"

namespace {

constexpr char kDescriptionPrefix[] = "kst";
constexpr char kParmOption[] = "--parm=";
constexpr auto kSelfExitDelay = std::chrono::milliseconds(2500);

// The description the updater reads: compact, keys in byte order. progress_name is the
// program's own executable name, which the updater ends.
std::string UpdateDescriptionText(const _versionUpgrade& request, const std::string& progress_name) {
  nlohmann::json description = nlohmann::json::object();
  description["AppName"] = request.AppName;
  description["AppVersionCode"] = request.AppVersionCode;
  description["AppUrl"] = request.AppUrl;
  description["AppSize"] = request.AppSize;
  description["UpdateContent"] = request.UpdateContent;
  description["UrlType"] = request.UrlType;
  description["UpdateType"] = request.UpdateType;
  description["killprogress"] = nullptr;
  description["domain"] = "";
  description["progress_name"] = progress_name;
  return DumpJsonText(description);
}

// Body of the detached thread that ends the program after a forced update's hand-over.
void DelayedSelfExit(const std::function<void()>& quit) {
  std::this_thread::sleep_for(kSelfExitDelay);
  quit();
}

// The hand-over to the updater in the program folder's "update" folder, its description
// written in the temporary folder; with "UpdateType" 1 the quit hook ends the program 2.5
// seconds later.
void StartUpdater(const _versionUpgrade& request, const CommandContext& context) {
  const CommandServices& services = context.services();
  services.end_processes_named(kAnnotationServerName);
  services.end_processes_named(kMarkupToolName);
  const std::string description = UpdateDescriptionText(request, services.executable_name);
  services.end_processes_named(kUpdaterProgramName);

  // A file that cannot be made or written leaves the updater without a usable description.
  const std::string path = CreateUniqueTempFile(context.temp_folder(), kDescriptionPrefix);
  if (!path.empty() && !WriteWholeFile(path, description)) {
    ORV_LOG("error", "update description not written: %s", PathForLog(path).c_str());
  }

  const int started = services.start_detached({context.app_folder() + kUpdaterRelativePath, kParmOption + path}, "");
  if (started < 0) std::fprintf(stderr, "ShellExecuteEx failed with error: %d\n", -started);
  ORV_LOG("EJSRouteCmd", "versionUpgrade: updater %s, UpdateType %d", started < 0 ? "not started" : "started",
          static_cast<int>(request.UpdateType));

  if (request.UpdateType == 1 && context.quit_program()) {
    try {
      std::thread(DelayedSelfExit, context.quit_program()).detach();
    } catch (const std::system_error& error) {
      ORV_LOG("error", "versionUpgrade: no thread to end the program: %s", error.what());
    }
  }
}

void Rsp_versionUpgrade(CommandContext& context, const PageCall&, const std::string& param) {
  _versionUpgrade request;
  ParseRequest(param, request);
  if (context.services().version_number < request.AppVersion) StartUpdater(request, context);
}

}  // namespace

void RegisterVersionUpgradeCommands(CommandTable& table, CommandContext& context) {
  table.AddCommand("versionUpgrade", context, Rsp_versionUpgrade);
}
