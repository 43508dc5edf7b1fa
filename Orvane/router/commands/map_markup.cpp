// The page command "openMapRouteProcess": runs the map-markup tool on a thread of its own,
// one run at a time, and answers {"isChange": exit code != 0} when the tool ends. Further
// requests while a run is active get no answer.

#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "Orvane/router/eJSRouteCmd.h"
#include "common/misctools/misctools.h"
#include "common/text/json_text.h"
#include "platform/crash_report.h"
#include "toolkit/thread.h"
#include "toolkit/thread_check.h"

namespace {

const char* TextOrEmpty(const char* text) { return text ? text : ""; }

std::string ChangeAnswer(bool changed) { return DumpJsonText({{"isChange", changed}}); }

}  // namespace

void eJSRouteCmd::Rsp_openMapRouteProcess(ui::CefControl* control, const char* param, const char* asyncID,
                                          const char* ddframe) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  if (markup_running) return;
  std::optional<CommandJob> job = StartJob(control, TextOrEmpty(asyncID), TextOrEmpty(ddframe));
  if (!job) return;
  markup_running = true;

  _openMapRouteProcess request;
  ParseRequest(param, request);
  MarkupToolRun run;
  run.tool_path = app_folder_ + kMarkupToolRelativePath;
  run.working_folder = app_folder_;
  run.output_folder = MarkupOutputFolder(request.path);
  run.host = WeakControl(control);
  run.x11_display = control ? control->HostX11Display() : std::string();
  run.make_finder = make_tool_window_finder_;
  auto done = ToWeakCallback([this, job = *job](const std::string& answer) { MarkupSrvDone(job, answer); });
  try {
    std::thread([run = std::move(run), done] {
      platform::EnsureAltSignalStack();  // a stack overflow here is reported too
      done(ChangeAnswer(RunMarkupTool(run) != 0));
    }).detach();
  } catch (const std::system_error&) {
    MarkupSrvDone(*job, ChangeAnswer(false));  // without a thread no tool ran
  }
}

void eJSRouteCmd::MarkupSrvDone(const CommandJob& job, const std::string& data) {
  markup_running = false;
  ui::ThreadManager::PostTask(ui::kThreadControl, ToWeakCallback([job, data] { job.Answer(data); }));
}
