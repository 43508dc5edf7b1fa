/*
 * Tests finding, naming and killing processes by executable name. Helper programs are copies of
 * /bin/sleep under a name made unique with the test's pid. They are started with posix_spawn and
 * polled until their own name shows. They are then killed and reaped, so the exit status can
 * confirm SIGKILL.
 */
#include "platform/proc_scan.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "tests/support/test_env.h"

using testsupport::TestDir;
namespace fs = std::filesystem;

// environ hands the test's own environment to posix_spawn.
extern char** environ;

namespace {

TEST(FindProcessesByName, NeverListsThisProcess) {
  const std::string own = platform::ProcessExecutableName(getpid());
  // The test binary's own name must be platform_test; the kill checks below rely on it.
  EXPECT_EQ(own, "platform_test");
  const std::vector<pid_t> found = platform::FindProcessesByName(own);
  // The caller is left out of its own lookup, and an empty name matches nothing.
  EXPECT_EQ(std::count(found.begin(), found.end(), getpid()), 0);
  EXPECT_TRUE(platform::FindProcessesByName("").empty());
}

TEST(FindProcessesByName, FindsAProgramWhoseFileWasReplaced) {
  // A program that was updated while running shows its executable as "(deleted)".
  const std::string name = "zzDel" + std::to_string(getpid() % 100000);
  const std::string path = TestDir() + name;
  fs::copy_file("/bin/sleep", path);
  fs::permissions(path, fs::perms::owner_all);
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("30"), nullptr};
  ASSERT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
  // Before exec completes, the child can still show the test's own name, so the test waits for the
  // new one.
  ASSERT_TRUE(testsupport::WaitFor([&] { return platform::ProcessExecutableName(pid) == name; }));
  // Removing the file while the program runs marks its executable as deleted, which is the case
  // under test.
  fs::remove(path);

  // The path comes back as it was, without a deleted marker, and the name still matches.
  EXPECT_EQ(platform::ProcessExecutablePath(pid), path);
  EXPECT_EQ(platform::FindProcessesByName(name), std::vector<pid_t>{pid});
  EXPECT_EQ(platform::KillProcessesByName(name), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(KillProcessIfNamed, EndsTheProcessOnlyUnderItsOwnName) {
  const std::string name = "zzOne" + std::to_string(getpid() % 100000);
  const std::string path = TestDir() + name;
  fs::copy_file("/bin/sleep", path);
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("30"), nullptr};
  ASSERT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
  ASSERT_TRUE(testsupport::WaitFor([&] { return platform::ProcessExecutableName(pid) == name; }));

  EXPECT_FALSE(platform::KillProcessIfNamed(pid, "someone_else"));
  // The calling process is refused even under its right name, and pid 0 is refused too.
  EXPECT_FALSE(platform::KillProcessIfNamed(getpid(), "platform_test"));
  EXPECT_FALSE(platform::KillProcessIfNamed(0, name));
  // WNOHANG returning 0 shows the child survived the three refused attempts.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "still running";
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Names compare without regard to case, so the upper-case copy still matches.
  EXPECT_TRUE(platform::KillProcessIfNamed(pid, upper));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // Once reaped, the pid no longer names the process, so nothing is killed.
  EXPECT_FALSE(platform::KillProcessIfNamed(pid, name)) << "gone";
}

TEST(ProcessExecutableName, IsEmptyForMissingProcesses) {
  // Pid 0 and negative pids give empty strings rather than an error.
  EXPECT_EQ(platform::ProcessExecutableName(0), "");
  EXPECT_EQ(platform::ProcessExecutablePath(-5), "");
}

}  // namespace
