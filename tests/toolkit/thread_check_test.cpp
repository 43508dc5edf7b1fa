#include "toolkit/thread_check.h"

#include <thread>

#include <gtest/gtest.h>

#include "tests/support/ui_thread.h"

namespace {

void UiOnly() { UI_REQUIRE_THREAD(ui::kThreadUI); }

TEST(ThreadCheckDeathTest, WrongThreadEndsTheProcessNamingThePlace) {
  EXPECT_DEATH(ui::ReportWrongThread(ui::kThreadUI, -1, std::source_location::current()),
               "thread_check_test\\.cpp:[0-9]+: .* must run on thread 0, not on thread -1");
}

// The checks are part of every build, the tested release build included.
TEST(ThreadCheckDeathTest, ChecksRunInEveryBuild) {
  testsupport::UiThread ui;
  UiOnly();  // the right thread passes
  EXPECT_DEATH(std::thread([] { UiOnly(); }).join(), "UiOnly.* must run on thread 0, not on thread -1");
}

void DeviceLoopOnly() { UI_REQUIRE_THREAD(ui::kThreadDeviceLoop); }

// A thread that runs a loop of its own carries an id the checks name, takes no posted
// task, and has no id again once its scope ends.
TEST(ThreadCheckDeathTest, AThreadNamedWithoutATaskLoopIsCheckedByItsId) {
  int inside = 0, posted = 1, after = 0;
  std::thread([&] {
    {
      const ui::ScopedThreadId named(ui::kThreadDeviceLoop);
      DeviceLoopOnly();
      inside = ui::ThreadManager::CurrentThreadId();
      posted = ui::ThreadManager::PostTask(ui::kThreadDeviceLoop, [] {}) ? 1 : 0;
    }
    after = ui::ThreadManager::CurrentThreadId();
  }).join();
  EXPECT_EQ(inside, ui::kThreadDeviceLoop);
  EXPECT_EQ(posted, 0);
  EXPECT_EQ(after, -1);
  EXPECT_DEATH(std::thread([] { DeviceLoopOnly(); }).join(),
               "DeviceLoopOnly.* must run on thread 105, not on thread -1");
  // A thread that has an id already cannot take another.
  testsupport::UiThread ui;
  EXPECT_DEATH({ const ui::ScopedThreadId twice(ui::kThreadDeviceLoop); }, "must run on thread -1, not on thread 0");
}

void FirstThreadOnly() { UI_REQUIRE_FIRST_THREAD(); }

// The process's first thread passes whether or not it is attached as thread 0.
TEST(ThreadCheckDeathTest, FirstThreadRulesHoldBeforeAndWhileItIsThreadZero) {
  FirstThreadOnly();
  {
    testsupport::UiThread ui;
    FirstThreadOnly();
  }
  EXPECT_DEATH(std::thread([] { FirstThreadOnly(); }).join(),
               "FirstThreadOnly.* must run on the process's first thread, not on thread -1");
}

}  // namespace
