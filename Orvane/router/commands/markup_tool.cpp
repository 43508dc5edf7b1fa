/*
 * Starts the map-markup tool through the run's own start function, then polls a finder for the
 * tool's window and, once found, makes it a foreign dialog of the host control. The finder is
 * made, used and released on the tool's thread before the blocking wait for exit. Every host
 * change is posted to the UI thread and skipped once the weak control is gone. The ending of the
 * dialog is posted after the tool exits, whether or not a window was found.
 */
#include "Orvane/router/commands/markup_tool.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/logging/logging.h"
#include "common/pathcheck/safe_path.h"
#include "common/text/log_text.h"
#include "platform/spawn.h"
#include "platform/x11_windows.h"
#include "toolkit/thread.h"

namespace {

using namespace std::chrono_literals;

// Polling every 10 ms for 20 s gives about 2000 finder calls at most.
constexpr auto kWindowSearchTime = 20s;
constexpr auto kWindowSearchPause = 10ms;

class X11ToolWindowFinder : public ToolWindowFinder {
 public:
  explicit X11ToolWindowFinder(const std::string& display) : search_(display) {}
  bool connected() const { return search_.connected(); }
  std::uint32_t Find(pid_t pid, const std::string& title) override { return search_.FindWindow(pid, title); }

 private:
  platform::X11WindowSearch search_;
};

// Runs `change` on thread 0 with the host control, while it lives.
template <typename Change>
void ChangeHostWindow(const WeakControl& host, Change change) {
  ui::ThreadManager::PostTask(ui::kThreadUI, [host, change] {
    if (ui::CefControl* control = host.get()) change(*control);
  });
}

// The tool's window, searched until it shows, the time is up or the tool has ended
// (a tool that ends without a window is answered at once); 0 when not found.
std::uint32_t WaitForToolWindow(ToolWindowFinder& finder, pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kWindowSearchTime;
  for (;;) {
    if (const std::uint32_t window = finder.Find(pid, kMarkupToolWindowTitle)) return window;
    // Find runs before the deadline test, so a window that shows on the last pass still counts.
    if (std::chrono::steady_clock::now() >= deadline || platform::HasExited(pid)) return 0;
    std::this_thread::sleep_for(kWindowSearchPause);
  }
}

}  // namespace

std::unique_ptr<ToolWindowFinder> MakeX11ToolWindowFinder(const std::string& x11_display) {
  if (x11_display.empty()) return nullptr;
  auto finder = std::make_unique<X11ToolWindowFinder>(x11_display);
  if (!finder->connected()) return nullptr;
  return finder;
}

std::string MarkupOutputFolder(const std::string& page_path) {
  // Otherwise "a\\..\\b" becomes "b"; text with a NUL yields "--output-dir=" with nothing after
  // it.
  if (page_path.find('\0') != std::string::npos) return {};
  return std::filesystem::path(ToForwardSlashes(page_path)).lexically_normal().string();
}

int RunMarkupTool(const MarkupToolRun& run) {
  const pid_t pid = run.start({run.tool_path, "--output-dir=" + run.output_folder}, run.working_folder);
  // A failed start answers 0, which the caller reports as no change.
  if (pid < 0) {
    ORV_LOG("EJSRouteCmd", "map-markup tool %s not started: %d", PathForLog(run.tool_path).c_str(), pid);
    return 0;
  }

  std::unique_ptr<ToolWindowFinder> finder = run.make_finder ? run.make_finder(run.x11_display) : nullptr;
  const std::uint32_t window = finder ? WaitForToolWindow(*finder, pid) : 0;
  // The finder is dropped here so it is not kept through the long wait for exit.
  finder.reset();
  if (window != 0) ChangeHostWindow(run.host, [window](ui::CefControl& host) { host.BeginForeignDialog(window); });

  const int exit_code = platform::WaitForExit(pid);
  ChangeHostWindow(run.host, [](ui::CefControl& host) { host.EndForeignDialog(); });
  return exit_code;
}
