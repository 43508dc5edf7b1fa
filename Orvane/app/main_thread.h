#pragma once
// The UI thread (id 0) and the program's four worker threads.
//
// The UI thread runs on the process's first thread: Run() calls the initialisation
// hook, the UI loop and the cleanup hook there. The initialisation hook starts the
// device event loop, then makes and starts the workers "kThreadMisc" (104),
// "kThreadNetwork" (101), "kThreadMultiproc" (102) and "kThreadControl" (103) in this
// order, and only then makes the main window, so every task the window or the page
// posts finds its thread. The cleanup hook shuts the HTTP client down (its transfers are
// cut and its pool joined, later downloads refused), then stops and joins the workers in
// the same order.

#include <functional>
#include <memory>
#include <vector>

#include "toolkit/thread.h"

// A worker thread that only runs the tasks posted to it.
class MiscThread : public ui::FrameworkThread {
 public:
  using ui::FrameworkThread::FrameworkThread;
};

class MainThread : public ui::FrameworkThread {
 public:
  // `make_window` makes and shows the main window on the UI thread.
  explicit MainThread(std::function<void()> make_window);

  // Runs the initialisation hook, `run_loop` and the cleanup hook on the calling thread,
  // which must be attached as thread 0 already (ui::UiMessageLoop does that).
  void Run(const std::function<void()>& run_loop);

  // The workers in creation order; empty outside Run().
  const std::vector<std::unique_ptr<MiscThread>>& workers() const { return workers_; }

 protected:
  void Init() override;
  void Cleanup() override;

 private:
  std::function<void()> make_window_;
  std::vector<std::unique_ptr<MiscThread>> workers_;
};
