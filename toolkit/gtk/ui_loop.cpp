/*
 * Runs thread 0's task queue inside GLib's default main context through a custom GSource. The
 * constructor attaches the thread, points the source at its TaskLoop, and installs a wake-up that
 * interrupts the context's poll when a task is posted. On each iteration, Prepare turns the next
 * due time into a poll timeout, Check looks for a due task after the poll, and Dispatch runs the
 * due ones. running_loop names the innermost Run, so QuitCurrent can find it from thread 0.
 */
#include "toolkit/gtk/ui_loop.h"

#include <algorithm>
#include <chrono>

#include "toolkit/thread_check.h"

namespace ui {
namespace {

// The loop inside Run() on thread 0; read and written on thread 0 only.
UiMessageLoop* running_loop = nullptr;

}  // namespace

// base must stay first: GLib passes the GSource pointer, which is cast back to TaskSource, and
// g_source_new allocates sizeof(TaskSource).
struct UiMessageLoop::TaskSource {
  GSource base;
  TaskLoop* tasks;

  static gboolean Prepare(GSource* source, gint* timeout) {
    const auto due = reinterpret_cast<TaskSource*>(source)->tasks->NextDueTime();
    // With no task queued, the poll waits without limit; posting a task wakes it.
    if (!due) {
      *timeout = -1;
      return FALSE;
    }
    const auto now = TaskLoop::Clock::now();
    if (*due <= now) {
      *timeout = 0;
      return TRUE;
    }
    // Round up, so the loop never wakes a little before the task is due.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - now).count();
    *timeout = static_cast<gint>(std::min<long long>(wait, G_MAXINT));
    return FALSE;
  }

  static gboolean Check(GSource* source) { return reinterpret_cast<TaskSource*>(source)->tasks->HasDueTask(); }

  static gboolean Dispatch(GSource* source, GSourceFunc, gpointer) {
    reinterpret_cast<TaskSource*>(source)->tasks->RunDueTasks();
    // Continuing keeps the source attached for tasks posted later.
    return G_SOURCE_CONTINUE;
  }

  static GSourceFuncs funcs;
};

GSourceFuncs UiMessageLoop::TaskSource::funcs = {Prepare, Check, Dispatch, nullptr, nullptr, nullptr};

UiMessageLoop::UiMessageLoop(FrameworkThread& ui_thread)
    : ui_thread_(ui_thread),
      context_(g_main_context_ref(g_main_context_default())),
      source_(g_source_new(&TaskSource::funcs, sizeof(TaskSource))),
      loop_(g_main_loop_new(context_, FALSE)) {
  UI_REQUIRE_FIRST_THREAD();
  ui_thread_.AttachCurrentThread();
  reinterpret_cast<TaskSource*>(source_)->tasks = &ui_thread_.loop();
  g_source_set_name(source_, "ui-thread-tasks");
  // A task that runs a modal dialog spins a nested loop; posted tasks must keep running there.
  g_source_set_can_recurse(source_, TRUE);
  g_source_attach(source_, context_);
  GMainContext* context = context_;
  ui_thread_.loop().SetWakeUp([context] { g_main_context_wakeup(context); });
}

UiMessageLoop::~UiMessageLoop() {
  UI_REQUIRE_FIRST_THREAD();
  // Cleared first, so a post from another thread cannot wake a context that is about to be
  // released.
  ui_thread_.loop().SetWakeUp(nullptr);
  if (running_loop == this) running_loop = nullptr;
  g_source_destroy(source_);
  g_source_unref(source_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void UiMessageLoop::Run() {
  UI_REQUIRE_THREAD(kThreadUI);
  // Saving the outer loop lets a nested Run restore it when the inner loop quits.
  UiMessageLoop* outer = running_loop;
  running_loop = this;
  g_main_loop_run(loop_);
  running_loop = outer;
}

void UiMessageLoop::Quit() {
  UI_REQUIRE_THREAD(kThreadUI);
  g_main_loop_quit(loop_);
}

void UiMessageLoop::QuitCurrent() {
  // Posting lets any thread call this; the check runs when the task runs on thread 0, so with no
  // loop running then, nothing happens.
  ThreadManager::PostTask(kThreadUI, [] {
    if (running_loop) running_loop->Quit();
  });
}

}  // namespace ui
