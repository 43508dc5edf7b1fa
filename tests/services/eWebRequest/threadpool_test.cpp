#include "services/eWebRequest/threadpool.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_env.h"

namespace {

using namespace std::chrono_literals;

// Tasks that wait here keep their worker busy until the test opens the gate.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  bool Pass() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Fills a one-worker bounded pool: the worker waits at the gate, 1024 tasks are queued.
void FillBoundedPool(threadpool::threadpool& pool, Gate& gate, std::atomic<int>& queuedRan) {
  std::atomic<bool> started{false};
  pool.commit([&] {
    started = true;
    return gate.Pass();
  });
  ASSERT_TRUE(testsupport::WaitFor([&] { return started.load(); }));
  for (std::uint32_t i = 0; i < threadpool::kMainProgramQueue.maxQueue; ++i) {
    pool.commit([&] {
      ++queuedRan;
      return true;
    });
  }
}

// Commits one more task from another thread; the result holds commit's own future
// (or its error) once commit has returned.
std::future<std::future<bool>> CommitFromAnotherThread(threadpool::threadpool& pool, std::atomic<bool>& ran) {
  return std::async(std::launch::async, [&pool, &ran] {
    return pool.commit([&ran] {
      ran = true;
      return true;
    });
  });
}

void ExpectStoppedError(const std::runtime_error& error) {
  EXPECT_STREQ(error.what(), "commit on ThreadPool is stopped.");
}

TEST(ThreadPoolTest, OneWorkerRunsTasksOneAtATimeInCommitOrder) {
  threadpool::threadpool pool(1);
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::future<bool>> results;
  for (int i = 0; i < 3; ++i) {
    results.push_back(pool.commit(
        [&](int id, const std::string& tag) {
          if (++running > 1) overlapped = true;
          std::this_thread::sleep_for(20ms);
          {
            std::lock_guard lock(mutex);
            order.push_back(id);
          }
          --running;
          return tag == "task";
        },
        i, std::string("task")));
  }
  for (auto& result : results) EXPECT_TRUE(result.get());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(overlapped);
}

TEST(ThreadPoolTest, WorkersHaveAnAlternateSignalStack) {
  // Without one a stack overflow in a transfer would leave no crash report.
  threadpool::threadpool pool(1);
  stack_t stack{};
  pool.commit([&stack] { return sigaltstack(nullptr, &stack) == 0; }).get();
  EXPECT_FALSE(stack.ss_flags & SS_DISABLE);
  EXPECT_GT(stack.ss_size, 0u);
}

// Threads of this process.
std::size_t ThreadCount() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

TEST(ThreadPoolTest, StartsAtMostSixteenWorkers) {
  const std::size_t threads_before = ThreadCount();
  threadpool::threadpool pool(40, threadpool::kUpdaterQueue);
  Gate gate;
  std::atomic<int> running{0};
  std::vector<std::future<bool>> results;
  for (int i = 0; i < 17; ++i) {
    results.push_back(pool.commit([&] {
      ++running;
      return gate.Pass();
    }));
  }
  ASSERT_TRUE(testsupport::WaitFor([&] { return running == 16; }));
  // Sixteen workers, each held at the gate: the 17th task waits for a free one.
  EXPECT_EQ(ThreadCount() - threads_before, 16u);
  EXPECT_EQ(running, 16);
  gate.Open();
  for (auto& result : results) EXPECT_TRUE(result.get());
}

TEST(ThreadPoolTest, FullBoundedQueueMakesTheNextCommitWaitForTheWorker) {
  threadpool::threadpool pool(1, threadpool::kMainProgramQueue);
  Gate gate;
  std::atomic<int> queuedRan{0};
  FillBoundedPool(pool, gate, queuedRan);

  std::atomic<bool> lateRan{false};
  auto late = CommitFromAnotherThread(pool, lateRan);
  EXPECT_EQ(late.wait_for(300ms), std::future_status::timeout);
  gate.Open();
  ASSERT_EQ(late.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(late.get().get());
  EXPECT_TRUE(lateRan);
  EXPECT_EQ(queuedRan, 1024);
}

TEST(ThreadPoolTest, CommitWaitingForRoomThrowsWhenThePoolStops) {
  threadpool::threadpool pool(1, threadpool::kMainProgramQueue);
  Gate gate;
  std::atomic<int> queuedRan{0};
  FillBoundedPool(pool, gate, queuedRan);

  std::atomic<bool> lateRan{false};
  auto late = CommitFromAnotherThread(pool, lateRan);
  ASSERT_EQ(late.wait_for(300ms), std::future_status::timeout);
  std::thread stopper([&] { pool.stop(); });
  ASSERT_EQ(late.wait_for(10s), std::future_status::ready);
  try {
    late.get();
    ADD_FAILURE() << "the waiting commit did not throw";
  } catch (const std::runtime_error& error) {
    ExpectStoppedError(error);
  }
  gate.Open();
  stopper.join();
  EXPECT_EQ(queuedRan, 1024);  // the queue is finished before the worker ends
  EXPECT_FALSE(lateRan);
}

TEST(ThreadPoolTest, CommitAfterStopThrowsAndRunsNothing) {
  for (const threadpool::QueuePolicy policy : {threadpool::kMainProgramQueue, threadpool::kUpdaterQueue}) {
    threadpool::threadpool pool(2, policy);
    pool.stop();
    bool ran = false;
    try {
      pool.commit([&] { return ran = true; });
      ADD_FAILURE() << "commit on a stopped pool did not throw";
    } catch (const std::runtime_error& error) {
      ExpectStoppedError(error);
    }
    EXPECT_FALSE(ran);
  }
}

struct StopCase {
  const char* name;
  threadpool::QueuePolicy policy;
  int queuedTasksRun;
};

void PrintTo(const StopCase& row, std::ostream* out) { *out << row.name; }

class ThreadPoolStopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(ThreadPoolStopTest, StopFinishesTheBusyTaskAndFinishesOrDropsTheQueue) {
  threadpool::threadpool pool(1, GetParam().policy);
  Gate gate;
  std::atomic<bool> busyStarted{false}, busyFinished{false};
  std::atomic<int> queuedRan{0};
  pool.commit([&] {
    busyStarted = true;
    gate.Pass();
    busyFinished = true;
    return true;
  });
  ASSERT_TRUE(testsupport::WaitFor([&] { return busyStarted.load(); }));
  std::vector<std::future<bool>> queued;
  for (int i = 0; i < 5; ++i) {
    queued.push_back(pool.commit([&] {
      ++queuedRan;
      return true;
    }));
  }

  std::thread stopper([&] { pool.stop(); });
  // Once a commit throws, the pool has stopped; only then may the busy task end.
  for (;;) {
    try {
      pool.commit([] { return true; });
    } catch (const std::runtime_error&) {
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  gate.Open();
  stopper.join();

  EXPECT_TRUE(busyFinished);
  EXPECT_EQ(queuedRan, GetParam().queuedTasksRun);
  for (auto& result : queued) {
    if (GetParam().queuedTasksRun > 0) {
      EXPECT_TRUE(result.get());
    } else {
      EXPECT_THROW(result.get(), std::future_error);  // broken promise
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Policies, ThreadPoolStopTest,
                         ::testing::Values(StopCase{"MainProgramRunsTheQueue", threadpool::kMainProgramQueue, 5},
                                           StopCase{"UpdaterDropsTheQueue", threadpool::kUpdaterQueue, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ThreadPoolTest, ThrowingTaskLeavesItsWorkerRunning) {
  threadpool::threadpool pool(1);
  auto failing = pool.commit([]() -> bool { throw std::logic_error("broken task"); });
  auto next = pool.commit([] { return true; });
  EXPECT_THROW(failing.get(), std::logic_error);
  EXPECT_TRUE(next.get());
}

}  // namespace
