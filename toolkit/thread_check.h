#pragma once
// Checks of the thread rules that comments state: a function whose comment names its
// thread opens with UI_REQUIRE_THREAD(that thread), and a call from any other thread ends
// the process at once with the place and both thread ids logged. The checks stay in every
// build, release builds (NDEBUG) included: each is one read of a thread-local id (the
// first-thread check below one system call), and the tests run the build the program
// ships in.
//
// Where a header says a class or group keeps to one thread, every member and every
// callback it hands to GLib, libevent or another thread checks it; helpers private to a
// file that only checked functions call need no check of their own. A rule that names the
// process's first thread (the one the UI loop makes thread 0, also before it is attached
// and after it left) is checked with UI_REQUIRE_FIRST_THREAD().
//
// Threads: any.

#include <source_location>

#include "toolkit/thread.h"

namespace ui {

// Logs the broken rule and aborts.
[[noreturn]] void ReportWrongThread(int required, int actual, const std::source_location& where);

// Whether the calling thread is the process's first thread.
bool IsProcessFirstThread();
// Logs the broken rule and aborts.
[[noreturn]] void ReportNotFirstThread(const std::source_location& where);

}  // namespace ui

#define UI_REQUIRE_THREAD(thread_id)                                                                 \
  do {                                                                                               \
    const int ui_required_thread = (thread_id);                                                      \
    const int ui_actual_thread = ::ui::ThreadManager::CurrentThreadId();                              \
    if (ui_actual_thread != ui_required_thread)                                                      \
      ::ui::ReportWrongThread(ui_required_thread, ui_actual_thread, std::source_location::current()); \
  } while (false)

#define UI_REQUIRE_FIRST_THREAD()                                                                   \
  do {                                                                                              \
    if (!::ui::IsProcessFirstThread()) ::ui::ReportNotFirstThread(std::source_location::current()); \
  } while (false)
