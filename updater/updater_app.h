#pragma once
// The updater's process around its dialog: the single instance with its hand-over, the
// UI thread (0, the process's first thread, on the GTK main loop) with the toolkit's
// second thread "Global Misc Thread" (1, which runs no task), the embedded theme and
// language files, and the end: closing the dialog arms a watchdog that ends the process
// 1.3 s later whatever still runs, ends the UI loop, and the orderly shutdown aborts
// running transfers and joins the HTTP workers. The exit code is always 0. At every start
// an install that was cut short is finished or rolled back (what cannot be is reported on
// standard error); before the dialog opens, old partial downloads are removed.

#include <functional>
#include <memory>
#include <string>

#include "toolkit/thread.h"
#include "toolkit/thread_check.h"
#include "updater/updater_places.h"

class GtkUpdateView;
class MainWindow;

inline constexpr int kThreadGlobalMisc = 1;

// The toolkit's second thread; nothing is posted to it.
class MiscThread : public ui::FrameworkThread {
 public:
  MiscThread() : ui::FrameworkThread("Global Misc Thread", kThreadGlobalMisc) {}
};

// The UI thread. Its initialisation hook starts MiscThread, loads the language chosen in
// the settings and the theme's style sheet, and opens the dialog; its cleanup hook closes
// the dialog and stops MiscThread. Made, run and destroyed on the process's first thread
// (checked), which runs it as thread 0.
class MainThread : public ui::FrameworkThread {
 public:
  // `on_close_message` runs on this thread once the dialog has closed.
  MainThread(std::string paramPath, UpdaterPlaces places, std::function<void()> on_close_message);
  ~MainThread() override;

  // Runs the initialisation hook, `run_loop` and the cleanup hook on the calling thread,
  // which must be attached as thread 0 already (ui::UiMessageLoop does that).
  void Run(const std::function<void()>& run_loop);

  // The dialog while the loop runs, else null. UI thread only.
  MainWindow* window() const {
    UI_REQUIRE_THREAD(ui::kThreadUI);
    return window_.get();
  }

 protected:
  void Init() override;
  void Cleanup() override;

 private:
  const std::string paramPath_;
  const UpdaterPlaces places_;
  std::function<void()> on_close_message_;
  std::unique_ptr<MiscThread> misc_thread_;
  std::unique_ptr<GtkUpdateView> view_;
  std::unique_ptr<MainWindow> window_;
};

// SIGTERM and SIGINT, the normal requests to quit, run `on_quit` (which closes the dialog
// as its close button does) while this lives. The UI loop handles them, so an install in
// progress finishes or rolls back first. Made and destroyed on the process's first thread,
// which runs the UI loop (checked).
class QuitSignals {
 public:
  explicit QuitSignals(std::function<void()> on_quit);
  ~QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

 private:
  std::function<void()> on_quit_;
  unsigned sources_[2] = {};
};

// A second updater has handed over: about 2 s later the dialog find_window gives (looked
// up then, on the UI thread) comes to the front. Any thread.
void ScheduleBringToFront(std::function<MainWindow*()> find_window);

// The whole updater with its "--parm=" value: the first instance recovers the install
// whatever the value; then, with a usable value, a second instance hands over and the
// first shows the dialog until it closes. Returns the exit code (0).
int RunUpdater(const std::string& paramPath);
