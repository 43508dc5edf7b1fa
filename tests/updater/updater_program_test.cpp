// The updater program itself under Xvfb: its argument, its single instance with the
// hand-over, and its end.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "tests/Orvane/app/window_close.h"
#include "tests/support/test_env.h"
#include "tests/updater/updater_fixture.h"
#include "tests/updater/x_windows.h"
#include "updater/hand_over.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TestDir;
using updatertest::ExitedWithZero;
using updatertest::Spawn;
using updatertest::WaitExit;

// The dialog is told apart from other windows on the shared display by this title together with
// the updater's pid.
constexpr char kTitle[] = "UpDate";

class UpdaterProgram : public ::testing::Test {
 protected:
  // The X helpers return nothing without a display, so the test stops at once. IgnoreXErrors comes
  // before any lookup, and the DisplayHold keeps the server from resetting between the programs a
  // test starts.
  void SetUp() override {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "needs a display (xvfb-run)";
    updatertest::IgnoreXErrors();
    display_ = std::make_unique<updatertest::DisplayHold>();
    // A description in a folder whose name holds a blank: the path is taken whole.
    description_ = testsupport::WriteFile(TestDir() + "tmp/a b/kstA1B2.tmp",
                                          updatertest::Description("http://127.0.0.1:9/p.zip").dump());
    // The file mode is replaced with owner read and write only.
    fs::permissions(description_, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  }

  // Kills every updater that Start launched and Wait did not see end, so an assertion that fails
  // halfway leaves no process behind for the next test.
  void TearDown() override {
    for (pid_t pid : started_) {
      kill(pid, SIGKILL);
      WaitExit(pid, 10s);
    }
  }

  // The updater's path goes first, as argv[0]. Only a positive pid is recorded, so a failed Spawn
  // never reaches kill in TearDown.
  pid_t Start(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), KESTRUP_EXE);
    const pid_t pid = Spawn(arguments);
    if (pid > 0) started_.push_back(pid);
    return pid;
  }

  // The pid is dropped from the list only once it has ended; one still running after the timeout
  // stays for TearDown to kill.
  std::optional<int> Wait(pid_t pid, std::chrono::milliseconds timeout) {
    std::optional<int> status = WaitExit(pid, timeout);
    if (status) std::erase(started_, pid);
    return status;
  }

  // Starts an updater with the description and waits for its dialog.
  pid_t StartWithDialog() {
    // Polling with a 0 ms wait stops the loop early if the updater ends instead of opening its
    // dialog. The next check then reports that exit status.
    const pid_t pid = Start({"--parm=" + description_});
    std::optional<int> ended;
    EXPECT_TRUE(testsupport::WaitFor(
        [&] {
          ended = WaitExit(pid, 0ms);
          return ended || updatertest::StackingIndexOf(pid, kTitle).has_value();
        },
        30s));
    EXPECT_FALSE(ended) << "the updater ended with status " << *ended;
    return pid;
  }

  std::unique_ptr<updatertest::DisplayHold> display_;
  std::string description_;
  std::vector<pid_t> started_;
};

TEST_F(UpdaterProgram, WithoutAUsableArgumentEndsAtOnceWithZero) {
  // The cases are no argument, an empty value, a path to no description, the flag and its value
  // given as two separate arguments, and an unknown argument. Each one must end with status 0
  // within 10 s.
  const std::vector<std::string> cases[] = {{}, {"--parm="}, {"--parm=abc"}, {"--parm", description_}, {"x"}};
  for (const auto& arguments : cases) {
    EXPECT_TRUE(ExitedWithZero(Wait(Start(arguments), 10s)));
  }
}

TEST_F(UpdaterProgram, SecondUpdaterHandsOverAndTheFirstComesToTheFront) {
  const pid_t first = StartWithDialog();
  // While the first updater runs, it keeps this file in the hand-over folder.
  EXPECT_TRUE(fs::exists(HandOverFolder() + "__szRODA_mutex__"));
  // The dialog raises itself and takes the focus when it opens; cover it only after that.
  ASSERT_TRUE(testsupport::WaitFor([&] { return updatertest::HasFocus(first, kTitle); }, 30s));
  updatertest::CoverWindow cover;
  ASSERT_TRUE(cover.StackingIndex());
  ASSERT_LT(updatertest::StackingIndexOf(first, kTitle), cover.StackingIndex());

  const auto started = std::chrono::steady_clock::now();
  // The second updater is given a different description, and it must still leave the dialog to the
  // first one.
  const pid_t second = Start({"--parm=" + TestDir() + "tmp/other.tmp"});
  EXPECT_TRUE(ExitedWithZero(Wait(second, 10s)));
  EXPECT_FALSE(updatertest::StackingIndexOf(second, kTitle)) << "the second start shows no dialog";
  EXPECT_TRUE(testsupport::WaitFor(
      [&] { return updatertest::StackingIndexOf(first, kTitle) > cover.StackingIndex(); }, 20s));
  // Measured from the second start, so it also includes the time the second updater took to end.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1900ms) << "about 2 seconds after the hand-over";

  ASSERT_TRUE(CloseWindowOf(first, kTitle));
  EXPECT_TRUE(ExitedWithZero(Wait(first, 20s)));
}

TEST_F(UpdaterProgram, TermAndInterruptCloseTheDialogAndEndWithZero) {
  // Each signal gets a fresh updater; SCOPED_TRACE names the signal in any failure.
  for (const int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    const pid_t updater = StartWithDialog();
    ASSERT_TRUE(testsupport::WaitFor([&] { return updatertest::HasFocus(updater, kTitle); }, 30s));
    kill(updater, signal_number);
    EXPECT_TRUE(ExitedWithZero(Wait(updater, 20s)));
  }
}

TEST_F(UpdaterProgram, AKilledUpdaterDoesNotBlockTheNextStart) {
  const pid_t killed = StartWithDialog();
  kill(killed, SIGKILL);
  ASSERT_TRUE(Wait(killed, 10s));
  // SIGKILL leaves the file in place, and the next start must still show its dialog.
  ASSERT_TRUE(fs::exists(HandOverFolder() + "__szRODA_mutex__"));

  const pid_t next = StartWithDialog();
  ASSERT_TRUE(updatertest::StackingIndexOf(next, kTitle));
  ASSERT_TRUE(CloseWindowOf(next, kTitle));
  EXPECT_TRUE(ExitedWithZero(Wait(next, 20s)));
}

}  // namespace
