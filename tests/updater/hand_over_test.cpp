/*
 * Tests how a second updater hands over to the first. A fixed-size block carries a length, text
 * and a zero, and lives in a private folder. UpdaterInstance::Acquire gives the first start kFirst
 * and later ones kSecond. The first Listens, and a second's HandOver reaches its callback. A held
 * lock decides the role, not a file left on disk.
 */
#include "updater/hand_over.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>

#include "tests/support/test_env.h"
#include "tests/support/ui_thread.h"
#include "tests/updater/updater_fixture.h"
#include "updater/MainWindow.h"
#include "updater/updater_app.h"

namespace {

using namespace std::chrono_literals;
using testsupport::TestDir;

// Reading stops at the stated length, at an embedded zero, or at the block's end. A zero or
// negative length, or a block shorter than its length field, gives no text.
TEST(HandOverBlock, HoldsLengthTextAndZero) {
  const std::string block = MakeHandOverBlock("recall");
  EXPECT_EQ(block, std::string("\x06\x00\x00\x00recall\x00", 11));
  EXPECT_EQ(ReadHandOverBlock(block), "recall");

  const struct {
    std::string block;
    std::optional<std::string> text;
  } cases[] = {
      {std::string("\x03\x00\x00\x00recall\x00", 11), "rec"},
      {std::string("\x06\x00\x00\x00" "re" "\x00" "all" "\x00", 11), "re"},
      {std::string("\x00\x00\x00\x00recall", 10), std::nullopt},
      {std::string("\xff\xff\xff\xffrecall", 10), std::nullopt},  // negative
      {std::string("\x06\x00\x00", 3), std::nullopt},
      {std::string("\xff\xff\xff\x7frecall", 10), "recall"},  // longer than the block: cut at its end
  };
  for (const auto& c : cases) EXPECT_EQ(ReadHandOverBlock(c.block), c.text);
  // Text longer than the block is cut, so the block keeps its fixed size.
  EXPECT_EQ(MakeHandOverBlock(std::string(20000, 'x')).size(), kHandOverBlockSize);
}

// The folder is made with mode 0700 under XDG_RUNTIME_DIR. Without that variable, the temporary
// folder under the test's cache is used.
TEST(HandOverFolder, IsPrivateInTheRuntimeFolderElseTheTemporaryFolder) {
  const std::string folder = HandOverFolder();
  EXPECT_EQ(folder, TestDir() + "runtime/torlane_vxm/");
  struct stat info {};
  ASSERT_EQ(stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(HandOverFolder(), TestDir() + "cache/LumoraAiDev/Temp/");
}

// The listener only schedules bringing the dialog to the front, looking the dialog up when the
// time comes. The check of 1900ms leaves room for timer slack around the two seconds. Topmost is
// set and then cleared.
TEST(UpdaterInstance, SecondStartBringsTheFirstDialogToTheFrontTwoSecondsLater) {
  testsupport::UiThread ui_thread;
  updatertest::FakeUpdateView view;
  MainWindow window("/missing", updatertest::MakeInstall(), ui::LanguageFile(), view, [] {});
  MainWindow* dialog = &window;
  int lookups = 0;  // the dialog is looked up when it is time to bring it to the front

  UpdaterInstance first;
  ASSERT_EQ(first.Acquire(), UpdaterInstance::Role::kFirst);
  ASSERT_TRUE(first.Listen([&] {
    ScheduleBringToFront([&] {
      ++lookups;
      return dialog;
    });
  }));

  UpdaterInstance second;
  ASSERT_EQ(second.Acquire(), UpdaterInstance::Role::kSecond);
  const auto handed_over = std::chrono::steady_clock::now();
  ASSERT_TRUE(second.HandOver());
  ASSERT_TRUE(ui_thread.PumpUntil([&] { return view.shown == 1; }, 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - handed_over, 1900ms);
  EXPECT_EQ(view.topmost_changes, (std::vector<bool>{true, false}));

  // Without a dialog the hand-over changes nothing.
  dialog = nullptr;
  ASSERT_TRUE(second.HandOver());
  ASSERT_TRUE(ui_thread.PumpUntil([&] { return lookups == 2; }, 20s));
  EXPECT_EQ(view.shown, 1);
}

TEST(UpdaterInstance, OnlyRecallIsHeardAndTheLockDiesWithItsHolder) {
  testsupport::UiThread ui_thread;
  std::atomic<int> recalls = 0;
  auto first = std::make_unique<UpdaterInstance>();
  ASSERT_EQ(first->Acquire(), UpdaterInstance::Role::kFirst);
  ASSERT_TRUE(first->Listen([&] { ++recalls; }));

  const std::string folder = HandOverFolder();
  // Each of these three blocks differs from "recall" (by an extra character, by case, or by
  // format) and is ignored.
  for (const std::string& other : {MakeHandOverBlock("recall!"), MakeHandOverBlock("RECALL"), std::string("x")})
    ASSERT_TRUE(platform::SingleInstance::SendRawToRunning(folder, "__szRODA_memory__", other));
  ASSERT_TRUE(platform::SingleInstance::SendRawToRunning(folder, "__szRODA_memory__", MakeHandOverBlock("recall")));
  // All four blocks are sent before this wait, so a count of exactly 1 shows that only the
  // "recall" block was heard.
  ASSERT_TRUE(testsupport::WaitFor([&] { return recalls == 1; }));
  EXPECT_TRUE(std::filesystem::exists(folder + "__szRODA_mutex__"));

  // A lock left on disk by an updater that is gone does not block the next start.
  first.reset();
  // The lock file is still on disk, yet Acquire gives kFirst once its holder is gone.
  UpdaterInstance next;
  EXPECT_EQ(next.Acquire(), UpdaterInstance::Role::kFirst);
  EXPECT_EQ(recalls, 1);
}

}  // namespace
