#pragma once
// Thread 0 on GTK: the process's first thread runs the GTK main loop, and a GSource
// on GLib's default main context runs the tasks posted to thread 0 in posting order
// (also while a modal dialog runs its own nested loop). Posting from any thread
// wakes the loop.
//
//   MainThread thread;                     // a ui::FrameworkThread with id 0
//   ui::UiMessageLoop loop(thread);        // attaches the current thread as id 0
//   ... create windows ...
//   loop.Run();                            // until ui::UiMessageLoop::QuitCurrent()
//
// Threads: made and destroyed on the process's first thread, which it makes thread 0; Run
// and Quit on thread 0; QuitCurrent on any thread. All but QuitCurrent check their thread.

#include <glib.h>

#include "toolkit/thread.h"

namespace ui {

class UiMessageLoop {
 public:
  // Call on the process's first thread. Attaches it as `ui_thread`'s thread (when
  // it is not attached yet) and starts draining its task queue from the main loop.
  explicit UiMessageLoop(FrameworkThread& ui_thread);
  ~UiMessageLoop();
  UiMessageLoop(const UiMessageLoop&) = delete;
  UiMessageLoop& operator=(const UiMessageLoop&) = delete;

  // Runs the GTK main loop until Quit(). Tasks posted to thread 0 run inside it.
  void Run();
  void Quit();

  // Ends the loop that is running Run() now (any thread); nothing when none runs.
  static void QuitCurrent();

 private:
  struct TaskSource;

  FrameworkThread& ui_thread_;
  GMainContext* context_;
  GSource* source_;
  GMainLoop* loop_;
};

}  // namespace ui
