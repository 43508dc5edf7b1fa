/*
 * Checks how crash report names are built into a caller's buffer, including the case where the
 * name does not fit, and checks that each thread can get an alternate signal stack of its own.
 */
#include "platform/crash_report.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>

namespace {

// The name is the folder prefix followed by
// crash_<program>_<YYYYMMDD>_<HHMMSS>_pid<pid>_tid<tid>.dmp, and the returned length is the length
// of that string.
TEST(FormatCrashReportName, FollowsTheNamePattern) {
  char name[256];
  const platform::CrashTime time{2026, 3, 5, 8, 9, 10};
  const std::size_t length = platform::FormatCrashReportName(name, sizeof name, "/tmp/t/", "LumoraAiDev", time,
                                                             1234, 5678);
  EXPECT_STREQ(name, "/tmp/t/crash_LumoraAiDev_20260305_080910_pid1234_tid5678.dmp");
  EXPECT_EQ(length, std::string(name).size());

  // A five-digit year is written in full, and the largest 32-bit thread id, 4294967295, appears
  // whole.
  const platform::CrashTime late{12345, 12, 31, 23, 59, 59};
  platform::FormatCrashReportName(name, sizeof name, "./", "a", late, 0, 4294967295u);
  EXPECT_STREQ(name, "./crash_a_123451231_235959_pid0_tid4294967295.dmp");
}

TEST(FormatCrashReportName, ANameThatDoesNotFitGivesNothing) {
  const platform::CrashTime time{2026, 3, 5, 8, 9, 10};
  const std::string expected = "crash_x_20260305_080910_pid1_tid2.dmp";
  std::string buffer(expected.size() + 1, '#');
  EXPECT_EQ(platform::FormatCrashReportName(buffer.data(), buffer.size(), "", "x", time, 1, 2), expected.size());
  EXPECT_EQ(buffer.c_str(), expected);

  // A name that does not fit is not cut short: the result is 0 and the buffer holds an empty
  // string.
  buffer.assign(expected.size(), '#');  // one byte short for the terminator
  EXPECT_EQ(platform::FormatCrashReportName(buffer.data(), buffer.size(), "", "x", time, 1, 2), 0u);
  EXPECT_STREQ(buffer.c_str(), "");
}

TEST(EnsureAltSignalStack, GivesEachThreadItsOwnStack) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer gives every thread an alternate signal stack of its own";
#endif
  auto current = [] {
    stack_t stack {};
    sigaltstack(nullptr, &stack);
    return stack;
  };
  // The check runs on a new thread, which starts with no alternate stack (SS_DISABLE set). The
  // first call gives it at least 64 KiB, and a second call keeps the same stack.
  std::thread([&] {
    EXPECT_TRUE(current().ss_flags & SS_DISABLE);
    platform::EnsureAltSignalStack();
    const stack_t first = current();
    EXPECT_FALSE(first.ss_flags & SS_DISABLE);
    EXPECT_GE(first.ss_size, 64u * 1024);
    platform::EnsureAltSignalStack();  // a second call keeps the stack
    EXPECT_EQ(current().ss_sp, first.ss_sp);
  }).join();
}

}  // namespace
