#pragma once
// Makes the test's own thread the UI thread (id 0) so posted UI tasks can be pumped.

#include <chrono>
#include <functional>

#include "toolkit/thread.h"

namespace testsupport {

class UiThread {
 public:
  UiThread();
  ~UiThread();

  // Runs due UI tasks until `done` holds or the time is up; true when it held.
  bool PumpUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Runs the due UI tasks, and those they post, until none is left: the quiet window of a
  // test in which only this thread posts. False when tasks still came after many rounds.
  bool RunUntilIdle();

 private:
  ui::FrameworkThread thread_{"MainThread", ui::kThreadUI};
};

// Waits until the thread (not the calling one) has run every task posted to it before
// the call. False when no such thread runs or the time is up.
bool RunPostedTasks(int thread_id, std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace testsupport
