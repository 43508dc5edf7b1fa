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

}  // namespace
