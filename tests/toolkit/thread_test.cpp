/*
 * Tests the named task threads and the task loop that runs them. A FrameworkThread takes its id
 * while it runs, and ThreadManager::PostTask and PostDelayedTask send closures to the live thread
 * of that id, returning false when no thread takes them. Tasks run on another thread, so each test
 * waits for their effects with testsupport::WaitFor, or pumps testsupport::UiThread, whose tasks
 * run only when the test pumps them. Stop and TaskLoop::Quit refuse new tasks at once and run the
 * accepted ones only within a bound.
 */
#include "toolkit/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include "common/logging/logging.h"
#include "tests/support/test_env.h"
#include "tests/support/ui_thread.h"

namespace {

using namespace std::chrono_literals;

// Four senders post 2000 tasks each at the same time. The worker runs them one at a time, so each
// sender's list must read 0 to 1999. `done` is atomic so the test thread can wait for all 8000 to
// finish before it reads `seen` without the lock.
TEST(ThreadManagerTest, KeepsEachSendersOrderUnderConcurrentPosting) {
  ui::FrameworkThread worker("kThreadMisc", ui::kThreadMisc);
  ASSERT_TRUE(worker.Start());

  constexpr int kSenders = 4;
  constexpr int kPerSender = 2000;
  std::mutex mutex;
  std::map<int, std::vector<int>> seen;
  std::atomic<int> done{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) {
        ASSERT_TRUE(ui::ThreadManager::PostTask(ui::kThreadMisc, [&, s, i] {
          std::lock_guard lock(mutex);
          seen[s].push_back(i);
          ++done;
        }));
      }
    });
  }
  for (auto& t : senders) t.join();
  ASSERT_TRUE(testsupport::WaitFor([&] { return done == kSenders * kPerSender; }));
  for (int s = 0; s < kSenders; ++s) {
    ASSERT_EQ(seen[s].size(), static_cast<size_t>(kPerSender));
    for (int i = 0; i < kPerSender; ++i) ASSERT_EQ(seen[s][i], i);
  }
}

// -2 means "not run yet", because -1 is the id of a thread that has none. The test thread itself
// reports -1 at the end, since only the two workers took ids.
TEST(ThreadManagerTest, TasksRunOnTheNamedThreadWithItsId) {
  ui::FrameworkThread network("kThreadNetwork", ui::kThreadNetwork);
  ui::FrameworkThread control("kThreadControl", ui::kThreadControl);
  ASSERT_TRUE(network.Start());
  ASSERT_TRUE(control.Start());
  std::atomic<int> network_id{-2}, control_id{-2};
  ui::ThreadManager::PostTask(ui::kThreadNetwork, [&] { network_id = ui::ThreadManager::CurrentThreadId(); });
  ui::ThreadManager::PostTask(ui::kThreadControl, [&] { control_id = ui::ThreadManager::CurrentThreadId(); });
  ASSERT_TRUE(testsupport::WaitFor([&] { return network_id != -2 && control_id != -2; }));
  EXPECT_EQ(network_id, ui::kThreadNetwork);
  EXPECT_EQ(control_id, ui::kThreadControl);
  EXPECT_EQ(ui::ThreadManager::CurrentThreadId(), -1);
}

// The tasks are posted in the reverse of their due order. `start` is taken before any post, so a
// task that runs at least its delay after its post also shows at least that delay here.
TEST(ThreadManagerTest, DelayedTasksRunNotBeforeTheirTimeAndInDueOrder) {
  ui::FrameworkThread worker("kThreadMisc", ui::kThreadMisc);
  ASSERT_TRUE(worker.Start());
  const auto start = std::chrono::steady_clock::now();
  std::mutex mutex;
  std::vector<std::pair<int, std::chrono::steady_clock::duration>> runs;
  // Returns a closure that records its tag and the time since `start` when it runs.
  auto record = [&](int which) {
    return [&, which] {
      std::lock_guard lock(mutex);
      runs.emplace_back(which, std::chrono::steady_clock::now() - start);
    };
  };
  ui::ThreadManager::PostDelayedTask(ui::kThreadMisc, record(2), 150ms);
  ui::ThreadManager::PostDelayedTask(ui::kThreadMisc, record(1), 50ms);
  ui::ThreadManager::PostTask(ui::kThreadMisc, record(0));
  ASSERT_TRUE(testsupport::WaitFor([&] {
    std::lock_guard lock(mutex);
    return runs.size() == 3;
  }));
  EXPECT_EQ(runs[0].first, 0);
  EXPECT_EQ(runs[1].first, 1);
  EXPECT_GE(runs[1].second, 50ms);
  EXPECT_EQ(runs[2].first, 2);
  EXPECT_GE(runs[2].second, 150ms);
}

// A post is refused before any thread has taken the id and again after the only thread with that
// id has stopped. A refused closure is never run.
TEST(ThreadManagerTest, PostingToAnIdWithoutLiveThreadDropsTheTask) {
  bool ran = false;
  EXPECT_FALSE(ui::ThreadManager::PostTask(ui::kThreadMultiproc, [&] { ran = true; }));
  {
    ui::FrameworkThread worker("kThreadMultiproc", ui::kThreadMultiproc);
    ASSERT_TRUE(worker.Start());
    worker.Stop();
  }
  EXPECT_FALSE(ui::ThreadManager::PostTask(ui::kThreadMultiproc, [&] { ran = true; }));
  EXPECT_FALSE(ran);
}

// Stop refuses new tasks but runs the ones it had accepted, so work a caller was told
// is under way still happens; the thread can start again afterwards.
TEST(ThreadManagerTest, StopRunsTheAcceptedTasksRefusesNewOnesAndCanStartAgain) {
  ui::FrameworkThread worker("kThreadMisc", ui::kThreadMisc);
  ASSERT_TRUE(worker.Start());
  std::atomic<bool> blocked{true}, running{false};
  std::vector<int> order;  // written on the worker only
  // This task holds the worker until `blocked` clears, so the three tasks posted next are still
  // queued when Stop begins.
  ASSERT_TRUE(ui::ThreadManager::PostTask(ui::kThreadMisc, [&] {
    running = true;
    while (blocked) std::this_thread::sleep_for(1ms);
  }));
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(ui::ThreadManager::PostTask(ui::kThreadMisc, [&order, i] {
      order.push_back(i);
      // Posting from inside the drain is refused as well.
      if (ui::ThreadManager::PostTask(ui::kThreadMisc, [&order] { order.push_back(99); })) order.push_back(-1);
    }));
  }
  ASSERT_TRUE(testsupport::WaitFor([&] { return running.load(); }));
  // Stop waits for the drain, so it runs on its own thread. The test learns that Stop has begun
  // only when a post is refused.
  std::thread stopper([&] { worker.Stop(); });
  ASSERT_TRUE(testsupport::WaitFor([] { return !ui::ThreadManager::PostTask(ui::kThreadMisc, [] {}); }));
  blocked = false;
  stopper.join();
  // `order` is read only after Stop has returned, when the drain is over.
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

  // Start after Stop takes the id again, so posts are accepted once more.
  ASSERT_TRUE(worker.Start());
  std::atomic<bool> ran{false};
  ASSERT_TRUE(ui::ThreadManager::PostTask(ui::kThreadMisc, [&] { ran = true; }));
  EXPECT_TRUE(testsupport::WaitFor([&] { return ran.load(); }));
}

// A stopping loop gives its accepted tasks a bounded time: what has not started when the
// bound has passed is dropped and logged, and so are timers that were not due yet.
TEST(TaskLoopTest, QuitDropsWhatIsLeftOnceTheDrainBoundHasPassed) {
  // A file logger is set up so the drop message can be read back from the log.
  InitFileLogger(testsupport::TestDir(), "log.txt");
  ui::TaskLoop loop;
  std::atomic<bool> blocked{true}, running{false}, late_ran{false}, timer_ran{false};
  ASSERT_TRUE(loop.Post([&] {
    running = true;
    while (blocked) std::this_thread::sleep_for(1ms);
  }));
  // The first task blocks the loop, so this one is still queued when Quit is called.
  ASSERT_TRUE(loop.Post([&] { late_ran = true; }));
  ASSERT_TRUE(loop.PostDelayed([&] { timer_ran = true; }, 1h));
  std::thread runner([&] { loop.Run(); });
  ASSERT_TRUE(testsupport::WaitFor([&] { return running.load(); }));

  constexpr auto kBound = 1s;
  loop.Quit(kBound);
  const auto bound_passed = std::chrono::steady_clock::now() + kBound;
  EXPECT_FALSE(loop.Post([] {}));
  EXPECT_FALSE(loop.PostDelayed([] {}, 1ms));
  // The block is lifted 100ms after the bound, so the queued task has not started when the bound
  // passes and is dropped. The hour-long timer is not due and is dropped too. The log's count of 1
  // covers only the queued task.
  std::this_thread::sleep_until(bound_passed + 100ms);
  blocked = false;
  runner.join();
  EXPECT_FALSE(late_ran);
  EXPECT_FALSE(timer_ran);
  EXPECT_NE(testsupport::ReadFile(testsupport::TestDir() + "logs/main/log.txt")
                .find("thread stopped with 1 accepted tasks not run"),
            std::string::npos);
}

// A delayed task posted while the loop waits for a later one runs without waiting for it,
// and the later ones keep waiting for their time. Each round adds one later task, so the
// heap that holds them outgrows its storage while the loop waits on its earliest time: the
// AddressSanitizer run shows a wait that reads that time from the storage a post freed.
TEST(TaskLoopTest, ADelayedTaskPostedWhileTheLoopWaitsForALaterOneRunsFirst) {
  // Each round posts a task due in an hour and one due in 1ms. A loop that kept sleeping toward
  // the hour would fail the round's 30-second wait. After round r, r+1 hour-long tasks are
  // waiting, 2048 by the end.
  ui::TaskLoop loop;
  std::thread runner([&] { loop.Run(); });
  constexpr int kRounds = 2048;
  std::atomic<bool> later_ran{false};
  std::mutex mutex;
  std::condition_variable ran;
  std::vector<int> sooner_ran;
  // A failed round returns from here, and the loop still ends below.
  const auto run_rounds = [&] {
    for (int round = 0; round < kRounds; ++round) {
      ASSERT_TRUE(loop.PostDelayed([&] { later_ran = true; }, 1h));
      ASSERT_TRUE(loop.PostDelayed(
          [&, round] {
            std::lock_guard lock(mutex);
            sooner_ran.push_back(round);
            ran.notify_one();
          },
          1ms));
      std::unique_lock lock(mutex);
      // Waiting for a count of round+1 ties each round to its own sooner task, and the next line
      // checks that the task that ran carries this round's number.
      ASSERT_TRUE(ran.wait_for(lock, 30s, [&] { return sooner_ran.size() == static_cast<size_t>(round) + 1; }))
          << "round " << round << " waited for a task due in an hour";
      ASSERT_EQ(sooner_ran.back(), round);
    }
  };
  run_rounds();
  // The hour-long tasks are still pending at Quit and are dropped, so `later_ran` stays false.
  loop.Quit(ui::FrameworkThread::kStopDrainBound);
  runner.join();
  EXPECT_FALSE(later_ran);
}

// While `no_room` is in scope, threads cannot be created. The failed Start leaves no thread for
// the id, and the same object can start once the scope has ended.
TEST(ThreadManagerTest, AThreadThatCannotBeMadeIsNotStarted) {
  ui::FrameworkThread worker("kThreadMisc", ui::kThreadMisc);
  {
    testsupport::NoRoomForThreads no_room;
    EXPECT_FALSE(worker.Start());
  }
  EXPECT_FALSE(ui::ThreadManager::PostTask(ui::kThreadMisc, [] {})) << "no thread takes the id's tasks";
  ASSERT_TRUE(worker.Start());
  std::atomic<bool> ran{false};
  ui::ThreadManager::PostTask(ui::kThreadMisc, [&] { ran = true; });
  EXPECT_TRUE(testsupport::WaitFor([&] { return ran.load(); }));
}

TEST(ThreadManagerTest, AThrowingTaskDoesNotEndItsThreadAndIsLoggedWhereItWasPosted) {
  ASSERT_FALSE(InitFileLogger(testsupport::TestDir(), "tasks.txt").empty());
  ui::FrameworkThread worker("kThreadMisc", ui::kThreadMisc);
  ASSERT_TRUE(worker.Start());
  std::atomic<bool> after{false};
  // The line recorded is the line of the post, and the log must name that line rather than the
  // line inside the task that threw.
  const int boom_line = __LINE__ + 1;
  ui::ThreadManager::PostTask(ui::kThreadMisc, [] { throw std::runtime_error("boom"); });
  const int unknown_line = __LINE__ + 1;
  // A thrown value that is not a std::exception is logged as "unknown exception".
  ui::ThreadManager::PostDelayedTask(ui::kThreadMisc, [] { throw 42; }, 1ms);
  // This task is due after both throwing tasks, so its run shows that the thread outlived both
  // throws.
  ui::ThreadManager::PostDelayedTask(ui::kThreadMisc, [&] { after = true; }, 2ms);
  ASSERT_TRUE(testsupport::WaitFor([&] { return after.load(); }));

  const std::string log = testsupport::ReadFile(testsupport::TestDir() + "logs/main/tasks.txt");
  const std::string here = "File:" + std::string(std::source_location::current().file_name());
  EXPECT_NE(log.find("boom\"" + here + ", Line:" + std::to_string(boom_line) + ","), std::string::npos) << log;
  EXPECT_NE(log.find("unknown exception\"" + here + ", Line:" + std::to_string(unknown_line) + ","),
            std::string::npos)
      << log;
}

// Init and Cleanup run on the thread itself and see its id. A second Start while the thread is
// running returns false. Stop has returned before cleanup_id is read.
TEST(ThreadManagerTest, StartAndStopRunTheHooksOnTheThread) {
  struct Hooked : ui::FrameworkThread {
    Hooked() : FrameworkThread("kThreadControl", ui::kThreadControl) {}
    void Init() override { init_id = ui::ThreadManager::CurrentThreadId(); }
    void Cleanup() override { cleanup_id = ui::ThreadManager::CurrentThreadId(); }
    std::atomic<int> init_id{-2}, cleanup_id{-2};
  } thread;
  ASSERT_TRUE(thread.Start());
  EXPECT_FALSE(thread.Start());
  thread.Stop();
  EXPECT_EQ(thread.init_id, ui::kThreadControl);
  EXPECT_EQ(thread.cleanup_id, ui::kThreadControl);
}

// Tasks posted from another thread wait in the queue until the test pumps them, and the pump runs
// them in the order they were posted. The UiThread makes the test thread itself kThreadUI.
TEST(UiThreadTest, UiTasksRunOnlyWhenPumpedAndInOrder) {
  testsupport::UiThread ui_thread;
  std::vector<int> order;
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) ui::ThreadManager::PostTask(ui::kThreadUI, [&order, i] { order.push_back(i); });
  });
  poster.join();
  EXPECT_TRUE(order.empty());
  ASSERT_TRUE(ui_thread.PumpUntil([&] { return order.size() == 100; }));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(ui::ThreadManager::CurrentThreadId(), ui::kThreadUI);
}

// `again` posts itself each time it runs, so the queue never empties. PumpUntil can return true
// only if it checks its condition between tasks.
TEST(UiThreadTest, ATaskThatRepostsItselfDoesNotStarveThePump) {
  testsupport::UiThread ui_thread;
  int runs = 0;
  std::function<void()> again = [&] {
    ++runs;
    ui::ThreadManager::PostTask(ui::kThreadUI, again);
  };
  ui::ThreadManager::PostTask(ui::kThreadUI, again);
  EXPECT_TRUE(ui_thread.PumpUntil([&] { return runs > 1; }));
}

}  // namespace
