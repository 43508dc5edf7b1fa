/*
 * Lets a test run UI tasks on its own thread: the constructor attaches it as the UI thread, the
 * destructor detaches it, and both pumps in between call RunDueTasks on that loop. RunPostedTasks
 * instead waits on another thread by posting a marker task to it.
 */
#include "tests/support/ui_thread.h"

#include <future>
#include <memory>
#include <thread>

namespace testsupport {

UiThread::UiThread() { thread_.AttachCurrentThread(); }

UiThread::~UiThread() { thread_.DetachCurrentThread(); }

bool UiThread::PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    thread_.loop().RunDueTasks();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The 1 ms sleep keeps the poll from spinning a core while no task is due.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool UiThread::RunUntilIdle() {
  constexpr int kMaxRounds = 10000;  // a task that re-posts itself forever
  for (int round = 0; round < kMaxRounds; ++round) {
    // A round that ran no task means nothing was due, so every task the earlier rounds posted has
    // run.
    if (thread_.loop().RunDueTasks() == 0) return true;
  }
  return false;
}

bool RunPostedTasks(int thread_id, std::chrono::milliseconds timeout) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  // Shared ownership keeps the promise alive if the wait times out before the task runs; a refused
  // post means no such thread, so false.
  if (!ui::ThreadManager::PostTask(thread_id, [done] { done->set_value(); })) return false;
  return ran.wait_for(timeout) == std::future_status::ready;
}

}  // namespace testsupport
