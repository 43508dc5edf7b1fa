// Start-up order of the UI thread's hooks, without a display: the workers exist before
// the window is made, and are stopped and joined in the order they were made.

#include "Orvane/app/main_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "services/eWebRequest/eWebRequest.h"
#include "tests/support/http/test_http_server.h"
#include "tests/support/test_env.h"

namespace {

using namespace std::chrono_literals;

const std::vector<int> kWorkerOrder = {104, 101, 102, 103};

std::mutex exit_mutex;
std::vector<int> exit_order;

// Notes the thread's id when the thread itself ends (after its loop and clean-up).
struct ExitRecorder {
  int id;
  ~ExitRecorder() {
    std::lock_guard lock(exit_mutex);
    exit_order.push_back(id);
  }
};
thread_local std::optional<ExitRecorder> exit_recorder;

TEST(MainThread, WorkersRunBeforeTheWindowAndEndInCreationOrder) {
  std::vector<int> ids_at_window;
  std::atomic<int> ran_before_window{0};
  MainThread main_thread([&] {
    for (const auto& worker : main_thread.workers()) ids_at_window.push_back(worker->id());
    for (int id : kWorkerOrder) {
      EXPECT_TRUE(ui::ThreadManager::PostTask(id, [&] { ++ran_before_window; })) << id;
    }
  });
  main_thread.AttachCurrentThread();
  main_thread.Run([&] {
    EXPECT_TRUE(testsupport::WaitFor([&] { return ran_before_window == 4; }));
    std::atomic<int> recorders{0};
    for (int id : kWorkerOrder) {
      ui::ThreadManager::PostTask(id, [id, &recorders] {
        exit_recorder.emplace(id);
        ++recorders;
      });
    }
    EXPECT_TRUE(testsupport::WaitFor([&] { return recorders == 4; }));
  });
  main_thread.DetachCurrentThread();

  EXPECT_EQ(ids_at_window, kWorkerOrder);
  EXPECT_EQ(exit_order, kWorkerOrder);
  EXPECT_TRUE(main_thread.workers().empty());
  for (int id : kWorkerOrder) EXPECT_FALSE(ui::ThreadManager::PostTask(id, [] {})) << id;
}

// A save accepted before the quit is written although long work on the same worker
// holds it up until the workers are being stopped.
TEST(MainThread, ASaveQueuedBehindLongWorkStillLandsWhenTheWorkersStop) {
  const std::string target = testsupport::TestDir() + "saved.json";
  std::atomic<bool> long_work_running{false};
  MainThread main_thread([&] {
    ui::ThreadManager::PostTask(ui::kThreadMisc, [&] {
      long_work_running = true;
      // Goes on until the clean-up has begun to stop this worker.
      testsupport::WaitFor([] { return !ui::ThreadManager::PostTask(ui::kThreadMisc, [] {}); }, 60s);
    });
    ui::ThreadManager::PostTask(ui::kThreadMisc, [target] { testsupport::WriteFile(target, "{\"saved\":1}"); });
  });
  main_thread.AttachCurrentThread();
  main_thread.Run([&] { ASSERT_TRUE(testsupport::WaitFor([&] { return long_work_running.load(); })); });
  main_thread.DetachCurrentThread();
  EXPECT_EQ(testsupport::ReadFile(target), "{\"saved\":1}");
}

TEST(MainThread, WorkerNamesFollowTheirIds) {
  std::vector<std::string> names;
  MainThread main_thread([&] {
    for (const auto& worker : main_thread.workers()) names.push_back(worker->name());
  });
  main_thread.AttachCurrentThread();
  main_thread.Run([] {});
  main_thread.DetachCurrentThread();
  EXPECT_EQ(names, (std::vector<std::string>{"kThreadMisc", "kThreadNetwork", "kThreadMultiproc", "kThreadControl"}));
}

TEST(MainThread, CleanupCutsRunningTransfersAndRefusesLaterOnes) {
  testhttp::Server server;
  server.Script("/slow.zip", testhttp::Trickle(std::string(1 << 20, 'z'), std::chrono::seconds(60)));
  auto flag = std::make_shared<ui::WeakFlag>();
  eWebRequest& client = eWebRequest::get_mutable_instance();
  const std::string target = testsupport::TestDir() + "slow.zip";

  MainThread main_thread([&] {
    EXPECT_TRUE(client.DownloadFile(server.Url("/slow.zip"), target, nullptr, flag, nullptr, nullptr));
  });
  main_thread.AttachCurrentThread();
  const auto started = std::chrono::steady_clock::now();
  main_thread.Run([&] { EXPECT_TRUE(server.WaitForRequests("/slow.zip", 1)); });
  main_thread.DetachCurrentThread();

  // The minute-long answer was cut, not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_FALSE(client.DownloadFile(server.Url("/slow.zip"), target, nullptr, flag, nullptr, nullptr));
}

}  // namespace
