/*
 * Tests UiMessageLoop on thread 0: ordering of tasks posted from other threads, a delayed task's
 * wake-up, and tasks that run inside a nested GLib loop such as a modal dialog's. Each test runs
 * the loop through RunWithWatchdog, whose ten-second timeout quits the loop and sets timed_out_,
 * so a missed wake-up fails the test instead of hanging it.
 */
#include "toolkit/gtk/ui_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

class UiLoopTest : public ::testing::Test {
 protected:
  ~UiLoopTest() override { ui_thread_.DetachCurrentThread(); }

  // Runs the loop; a watchdog ends it so a broken wake-up fails instead of hanging.
  void RunWithWatchdog() {
    const guint watchdog = g_timeout_add(10000, [](gpointer timed_out) -> gboolean {
      *static_cast<bool*>(timed_out) = true;
      ui::UiMessageLoop::QuitCurrent();
      return G_SOURCE_REMOVE;
    }, &timed_out_);
    loop_.Run();
    // When the watchdog fired it returned G_SOURCE_REMOVE, and GLib has already dropped it, so it
    // is removed only when it did not fire.
    if (!timed_out_) g_source_remove(watchdog);
  }

  ui::FrameworkThread ui_thread_{"MainThread", ui::kThreadUI};
  ui::UiMessageLoop loop_{ui_thread_};
  bool timed_out_ = false;
};

TEST_F(UiLoopTest, TasksFromOtherThreadsRunOnThreadZeroInPostingOrder) {
  constexpr int kPerSender = 2000;
  std::vector<int> first, second;
  std::atomic<int> done{0};
  std::vector<int> thread_ids;
  auto send = [&](std::vector<int>& into) {
    for (int i = 0; i < kPerSender; ++i) {
      // i is captured by value because the loop variable changes before the task runs.
      ui::ThreadManager::PostTask(ui::kThreadUI, [&, i] {
        into.push_back(i);
        thread_ids.push_back(ui::ThreadManager::CurrentThreadId());
        // The 4000th task, 2 × 2000, ends the loop.
        if (++done == 2 * kPerSender) ui::UiMessageLoop::QuitCurrent();
      });
    }
  };
  // The two senders post at the same time. Their tasks may interleave, but each sender's tasks
  // must run in its own order.
  std::thread a([&] { send(first); }), b([&] { send(second); });
  RunWithWatchdog();
  a.join();
  b.join();
  ASSERT_FALSE(timed_out_);
  ASSERT_EQ(first.size(), static_cast<std::size_t>(kPerSender));
  ASSERT_EQ(second.size(), static_cast<std::size_t>(kPerSender));
  for (int i = 0; i < kPerSender; ++i) {
    EXPECT_EQ(first[i], i);
    EXPECT_EQ(second[i], i);
  }
  for (int id : thread_ids) ASSERT_EQ(id, ui::kThreadUI);
}

TEST_F(UiLoopTest, ADelayedTaskWakesTheLoopWhenItIsDue) {
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration ran_after{};
  std::thread poster([&] {
    ui::ThreadManager::PostDelayedTask(ui::kThreadUI, [&] {
      ran_after = std::chrono::steady_clock::now() - start;
      ui::UiMessageLoop::QuitCurrent();
    }, 80ms);
  });
  RunWithWatchdog();
  poster.join();
  ASSERT_FALSE(timed_out_);
  // Only a lower bound is checked: the task must not run before it is due.
  EXPECT_GE(ran_after, 80ms);
}

TEST_F(UiLoopTest, PostedTasksKeepRunningInsideANestedLoop) {
  std::vector<std::string> order;
  ui::ThreadManager::PostTask(ui::kThreadUI, [&] {
    order.push_back("modal start");
    GMainLoop* modal = g_main_loop_new(nullptr, FALSE);
    std::thread([modal, &order] {
      ui::ThreadManager::PostTask(ui::kThreadUI, [modal, &order] {
        order.push_back("inside modal");
        g_main_loop_quit(modal);
      });
    }).detach();
    g_main_loop_run(modal);  // as a modal dialog does
    g_main_loop_unref(modal);
    order.push_back("modal end");
  });
  // This is queued before the loop runs, so it runs inside the modal loop, ahead of "inside
  // modal", which another thread posts later.
  ui::ThreadManager::PostTask(ui::kThreadUI, [&] {
    order.push_back("after");
    ui::UiMessageLoop::QuitCurrent();
  });
  RunWithWatchdog();
  ASSERT_FALSE(timed_out_);
  // Tasks queued while the modal loop runs are not held back until it ends.
  EXPECT_EQ(order, (std::vector<std::string>{"modal start", "after", "inside modal", "modal end"}));
}

}  // namespace
