/*
 * Tests ToWeakCallback. The wrapper runs its closure only while the SupportWeakCallback owner
 * lives. Once the owner is gone, calling the wrapper runs nothing and returns false, or 0 for a
 * closure that returns an int, even when the wrapper was posted as a UI task.
 */
#include "toolkit/weak_callback.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/ui_thread.h"

namespace {

struct Owner : ui::SupportWeakCallback {
  int calls = 0;
};

TEST(WeakCallbackTest, RunsWhileTheOwnerLivesAndNothingAfter) {
  auto owner = std::make_unique<Owner>();
  Owner* raw = owner.get();
  auto callback = owner->ToWeakCallback([raw](int add) { raw->calls += add; });
  EXPECT_TRUE(callback(2));
  EXPECT_EQ(owner->calls, 2);
  owner.reset();
  EXPECT_TRUE(callback.Expired());
  EXPECT_FALSE(callback(5));  // would write into freed memory if it ran
}

TEST(WeakCallbackTest, ValueCallbacksGiveADefaultOnceExpired) {
  auto owner = std::make_unique<Owner>();
  auto callback = owner->ToWeakCallback([] { return 7; });
  EXPECT_EQ(callback(), 7);
  owner.reset();
  EXPECT_EQ(callback(), 0);
}

TEST(WeakCallbackTest, APostedWeakTaskOfADestroyedOwnerDoesNothing) {
  testsupport::UiThread ui_thread;
  bool ran = false;
  auto owner = std::make_unique<Owner>();
  ui::ThreadManager::PostTask(ui::kThreadUI, owner->ToWeakCallback([&ran] { ran = true; }));
  owner.reset();
  // The posted wrapper still runs here, but its owner is gone, so it does nothing.
  ASSERT_TRUE(ui_thread.RunUntilIdle());
  EXPECT_FALSE(ran);
}

}  // namespace
