// Crash reports of the program: each kind of fault, run in a child process (death
// tests), leaves one report in the private temporary folder and ends the child by the
// fault's own signal.

#include "Orvane/app/crash_handlers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/misctools/misctools.h"
#include "platform/proc_scan.h"
#include "tests/support/test_env.h"
#include "toolkit/thread.h"

using testsupport::TestDir;

namespace {

// Each call keeps a 512-byte volatile frame and adds `frame[0]` after the inner call returns, so
// no call can be turned into a loop or a tail call and the stack keeps growing until it runs out.
[[gnu::noinline]] int Recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth < 0) return 0;  // never: keeps the recursion from being seen as endless
  return Recurse(depth + 1) + frame[0];
}

void WriteToNull() { *static_cast<volatile int*>(nullptr) = 1; }

// The volatile operands keep the compiler from folding or dropping the division, so it is done at
// run time and the fault happens here.
void DivideByZero() {
  volatile int dividend = 7;
  volatile int zero = 0;
  volatile int result = dividend / zero;
  (void)result;
}

// The cases table expects SIGILL from this trap.
void IllegalInstruction() { __builtin_trap(); }

void Abort() { std::abort(); }

// The report must be written although the faulting thread has no stack left.
void OverflowTheStack() { Recurse(1); }

// The overflow happens on the misc worker's stack instead of the main one, while the main thread
// waits in pause() forever, so the child can end only by the fault's signal.
void OverflowAWorkerStack() {
  ui::FrameworkThread worker("kThreadMisc", ui::kThreadMisc);
  worker.Start();
  ui::ThreadManager::PostTask(ui::kThreadMisc, [] { Recurse(1); });
  for (;;) pause();
}

// On a thread of its own: nothing there catches it.
void ThrowUncaught() {
  // An exception leaving a std::thread's function calls std::terminate, so join never returns.
  std::thread([] { throw std::runtime_error("nobody catches this"); }).join();
}

class CrashReports : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer cannot follow a child forked from several threads";
#endif
    // The child must keep this test's environment, so it is forked, not started anew.
    GTEST_FLAG_SET(death_test_style, "fast");
    // Every report is looked for here, and the check below keeps the tests from reading or
    // deleting anything outside the test's own folder.
    folder_ = GetTempDirectory();
    ASSERT_EQ(folder_.rfind(TestDir(), 0), 0u) << "the temporary folder lies in the test's folder";
  }

  // Reports in the temporary folder whose names follow the pattern.
  std::vector<std::string> Reports() const {
    // Only reports with this name shape count, so a file such as crash_fallback.dmp is never taken
    // for a report.
    const std::regex pattern("crash_" + platform::ProcessExecutableName(getpid()) +
                             "_20[0-9]{6}_[0-9]{6}_pid[0-9]+_tid[0-9]+\\.dmp");
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
      if (std::regex_match(entry.path().filename().string(), pattern)) found.push_back(entry.path().string());
    }
    return found;
  }

  std::string folder_;
};

TEST_F(CrashReports, EachFaultLeavesOneReportAndEndsByItsSignal) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizers take these faults and end the program before its own handlers run";
#endif
  struct Case {
    const char* name;
    void (*fault)();
    int signal;
    const char* signal_line;
  };
  const Case cases[] = {
      {"null write", WriteToNull, SIGSEGV, "signal: 11 (SIGSEGV)"},
      {"integer division by zero", DivideByZero, SIGFPE, "signal: 8 (SIGFPE)"},
      {"illegal instruction", IllegalInstruction, SIGILL, "signal: 4 (SIGILL)"},
      {"abort", Abort, SIGABRT, "signal: 6 (SIGABRT)"},
      {"stack overflow", OverflowTheStack, SIGSEGV, "signal: 11 (SIGSEGV)"},
      {"stack overflow on a worker thread", OverflowAWorkerStack, SIGSEGV, "signal: 11 (SIGSEGV)"},
  };
  for (const Case& c : cases) {
    // Reports left by the case before are removed, so the count below belongs to this case alone.
    for (const std::string& old : Reports()) std::filesystem::remove(old);
    // The block runs in a forked child; the empty pattern accepts any standard error, and only the
    // ending signal is checked.
    EXPECT_EXIT(
        {
          InstallProgramCrashHandlers();
          c.fault();
        },
        ::testing::KilledBySignal(c.signal), "")
        << c.name;
    const std::vector<std::string> reports = Reports();
    // Exactly one report: a handler that also reacted to a signal it raised itself would leave
    // two.
    ASSERT_EQ(reports.size(), 1u) << c.name;
    struct stat info {};
    ASSERT_EQ(stat(reports[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << c.name;
    const std::string report = testsupport::ReadFile(reports[0]);
    EXPECT_NE(report.find(c.signal_line), std::string::npos) << c.name << "\n" << report.substr(0, 400);
    EXPECT_NE(report.find("backtrace:\n"), std::string::npos) << c.name;
    EXPECT_NE(report.find("maps:\n"), std::string::npos) << c.name;
    // A name carrying the parent's pid would mean the report came from this process, not from the
    // child that faulted.
    EXPECT_EQ(reports[0].find("_pid" + std::to_string(getpid()) + "_"), std::string::npos) << "written by the child";
  }
}

TEST_F(CrashReports, UncaughtExceptionLeavesTheTerminateReport) {
  EXPECT_EXIT(
      {
        InstallProgramCrashHandlers();
        ThrowUncaught();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  const std::vector<std::string> reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  const std::string report = testsupport::ReadFile(reports[0]);
  EXPECT_NE(report.find("terminate: uncaught exception"), std::string::npos) << report.substr(0, 400);
  // St13runtime_error is the Itanium ABI mangled name of std::runtime_error.
  EXPECT_NE(report.find("exception type: St13runtime_error"), std::string::npos);
  // The abort that std::terminate makes afterwards must not add its own signal section to the
  // report.
  EXPECT_EQ(report.find("signal: "), std::string::npos) << "the abort that follows writes no second report";
}

TEST_F(CrashReports, UnwritableFolderLeavesAnEmptyFallbackFile) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizers take these faults and end the program before its own handlers run";
#endif
  // The child moves into this empty folder first, so the fallback file can be found there
  // afterwards.
  const std::string current = TestDir() + "current/";
  std::filesystem::create_directories(current);
  EXPECT_EXIT(
      {
        if (chdir(current.c_str()) != 0) std::_Exit(1);
        InstallProgramCrashHandlers();
        // The folder goes away after start-up: no report can be made there.
        std::filesystem::remove_all(folder_);
        WriteToNull();
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  ASSERT_FALSE(std::filesystem::exists(folder_));
  ASSERT_TRUE(std::filesystem::exists(current + "crash_fallback.dmp"));
  EXPECT_EQ(std::filesystem::file_size(current + "crash_fallback.dmp"), 0u);
  // Every entry here must be the fallback file; a full report written here would fail this check.
  for (const auto& entry : std::filesystem::directory_iterator(current)) {
    EXPECT_EQ(entry.path().filename(), "crash_fallback.dmp") << "no report in the current folder";
  }
}

}  // namespace
