#pragma once
// Runs the GTK main loop of thread 0 until a condition holds or the time is up, for window
// tests. Thread 0 only (checked).

#include <glib.h>

#include <chrono>
#include <functional>

#include "toolkit/thread_check.h"

namespace gtk_test {

// True when `done` held before the time was up.
inline bool RunGtkUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A ticking source bounds every blocking iteration.
  const guint tick = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool held = done();
  while (!held && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    held = done();
  }
  g_source_remove(tick);
  return held;
}

}  // namespace gtk_test
