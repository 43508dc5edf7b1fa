// The page command "openMapRouteProcess": runs the map-markup tool on a thread of its own,
// one run at a time, and answers {"isChange": exit code != 0} when the tool ends. Further
// requests while a run is active get no answer.

#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "Orvane/router/command_context.h"
#include "Orvane/router/command_table.h"
#include "Orvane/router/commands/command_families.h"
#include "Orvane/router/request_records.h"
#include "common/misctools/misctools.h"
#include "common/text/json_text.h"
#include "platform/crash_report.h"
#include "toolkit/thread.h"

namespace {

std::string ChangeAnswer(bool changed) { return DumpJsonText({{"isChange", changed}}); }

// The run ended (any thread): clears markup_running and hands the answer on through
// "kThreadControl".
void MarkupSrvDone(CommandContext& context, const CommandJob& job, const std::string& data) {
  context.markup_running = false;
  ui::ThreadManager::PostTask(ui::kThreadControl, context.ToWeakCallback([job, data] { job.Answer(data); }));
}

void Rsp_openMapRouteProcess(CommandContext& context, const PageCall& call, const std::string& param) {
  if (context.markup_running) return;
  std::optional<CommandJob> job = call.Hold();
  if (!job) return;
  context.markup_running = true;

  _openMapRouteProcess request;
  ParseRequest(param, request);
  MarkupToolRun run;
  run.tool_path = context.app_folder() + kMarkupToolRelativePath;
  run.working_folder = context.app_folder();
  run.output_folder = MarkupOutputFolder(request.path);
  run.host = WeakControl(call.control());
  run.x11_display = call.control() ? call.control()->HostX11Display() : std::string();
  run.make_finder = context.tool_window_finder_factory();
  run.start = context.services().start_child;
  auto done = context.ToWeakCallback(
      [&context, job = *job](const std::string& answer) { MarkupSrvDone(context, job, answer); });
  try {
    std::thread([run = std::move(run), done] {
      platform::EnsureAltSignalStack();  // a stack overflow here is reported too
      done(ChangeAnswer(RunMarkupTool(run) != 0));
    }).detach();
  } catch (const std::system_error&) {
    MarkupSrvDone(context, *job, ChangeAnswer(false));  // without a thread no tool ran
  }
}

}  // namespace

void RegisterMapMarkupCommands(CommandTable& table, CommandContext& context) {
  table.AddCommand("openMapRouteProcess", context, Rsp_openMapRouteProcess);
}
