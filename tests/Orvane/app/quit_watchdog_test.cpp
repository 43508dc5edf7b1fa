// The bound of a quit, driven with an end function of the test's own in place of _exit(0).

#include "Orvane/app/quit_watchdog.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>

#include "tests/support/test_env.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Ending {
  std::atomic<bool> ended{false};
  // The time is kept as a raw count in an atomic, because the end function runs on the watchdog's
  // thread while the test reads it.
  std::atomic<Clock::rep> at{0};
  void operator()() {
    at = Clock::now().time_since_epoch().count();
    ended = true;
  }
  Clock::duration After(Clock::time_point start) const { return Clock::time_point(Clock::duration(at.load())) - start; }
};

TEST(QuitWatchdog, EndsTheProcessOnlyOnceArmedAndNotBeforeItsDeadline) {
  Ending ending;
  QuitWatchdog watchdog([&] { ending(); });
  // If it is not armed, nothing ends within 300 ms.
  EXPECT_FALSE(testsupport::WaitFor([&] { return ending.ended.load(); }, 300ms)) << "not armed yet";

  const auto armed = Clock::now();
  watchdog.Arm(400ms);
  ASSERT_TRUE(testsupport::WaitFor([&] { return ending.ended.load(); }, 30s));
  // Measured from just before Arm, so an end that came early would show up as less than 400 ms.
  EXPECT_GE(ending.After(armed), 400ms);
}

TEST(QuitWatchdog, TheEarliestDeadlineWins) {
  // Both orders are run, so the 200 ms deadline must win whether it is set first or second.
  for (const bool short_first : {true, false}) {
    Ending ending;
    QuitWatchdog watchdog([&] { ending(); });
    const auto armed = Clock::now();
    watchdog.Arm(short_first ? 200ms : 1h);
    watchdog.Arm(short_first ? 1h : 200ms);
    ASSERT_TRUE(testsupport::WaitFor([&] { return ending.ended.load(); }, 30s)) << short_first;
    EXPECT_GE(ending.After(armed), 200ms);
  }
}

QuitWatchdog* signalled_watchdog = nullptr;
// The handler does nothing but Arm, so the test shows that Arm can be called from a signal
// handler.
void ArmFromSignal(int) { signalled_watchdog->Arm(100ms); }

TEST(QuitWatchdog, ASignalHandlerArmsIt) {
  Ending ending;
  QuitWatchdog watchdog([&] { ending(); });
  signalled_watchdog = &watchdog;
  struct sigaction action {}, previous {};
  action.sa_handler = ArmFromSignal;
  ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);
  raise(SIGUSR2);
  EXPECT_TRUE(testsupport::WaitFor([&] { return ending.ended.load(); }, 30s));
  sigaction(SIGUSR2, &previous, nullptr);
}

}  // namespace
