#include "platform/spawn.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/support/test_env.h"

namespace {

TEST(RunAndWait, ChildStartsWithDefaultSignalHandling) {
  // We ignore SIGPIPE ourselves; an ignored signal would survive exec into the child.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

  std::string output;
  int result = platform::RunAndWait({"/bin/grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"}, "",
                                    [&output](std::string_view block) { output.append(block); });
  ASSERT_EQ(result, 0);
  const unsigned long long pipe_bit = 1ull << (SIGPIPE - 1);
  const unsigned long long usr1_bit = 1ull << (SIGUSR1 - 1);
  const unsigned long long ignored = std::stoull(output.substr(output.find("SigIgn:") + 7), nullptr, 16);
  const unsigned long long blocked_mask = std::stoull(output.substr(output.find("SigBlk:") + 7), nullptr, 16);
  EXPECT_EQ(ignored & pipe_bit, 0u) << output;
  EXPECT_EQ(blocked_mask & usr1_bit, 0u) << output;
}

TEST(RunAndWait, DeliversLargeOutputCompletely) {
  std::string output;
  EXPECT_EQ(platform::RunAndWait({"/bin/sh", "-c", "head -c 1000000 /dev/zero"}, "",
                                 [&output](std::string_view block) { output.append(block); }),
            0);
  EXPECT_EQ(output, std::string(1000000, '\0'));
}

TEST(SpawnDetached, StartsTheChildEvenWhenNoReaperThreadCanBeMade) {
  int pid = -1;
  {
    testsupport::NoRoomForThreads no_room;
    pid = platform::SpawnDetached({"/bin/sleep", "30"}, "");
  }
  ASSERT_GT(pid, 0);
  EXPECT_EQ(kill(pid, SIGKILL), 0);
}

TEST(RunAndWaitDiscardingOutput, ChildWritesToDevNullAndItsStatusComesBack) {
  EXPECT_EQ(platform::RunAndWaitDiscardingOutput(
                {"/bin/sh", "-c", "[ \"$(readlink /proc/$$/fd/1)\" = /dev/null ] && "
                                  "[ \"$(readlink /proc/$$/fd/2)\" = /dev/null ] && head -c 1000000 /dev/zero && exit 7"},
                ""),
            7);
  EXPECT_EQ(platform::RunAndWaitDiscardingOutput({"/nonexistent/program"}, ""), -2);
}

TEST(StartProcess, ChildKeepsOurInputDiscardsItsOutputAndWaitsToBeReaped) {
  const std::string folder = testsupport::TestDir();
  const std::string our_input = std::filesystem::read_symlink("/proc/self/fd/0");
  // Exits 9 when its descriptors are not as they should be, else 7 once "gate" exists.
  const pid_t pid = platform::StartProcess(
      {"/bin/sh", "-c",
       "[ \"$(readlink /proc/$$/fd/0)\" = \"$1\" ] && [ \"$(readlink /proc/$$/fd/1)\" = /dev/null ] && "
       "[ \"$(readlink /proc/$$/fd/2)\" = /dev/null ] && : > here || exit 9; "
       "while [ ! -e gate ]; do sleep 0.01; done; exit 7",
       "sh", our_input},
      folder);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(testsupport::WaitFor([&] { return std::filesystem::exists(folder + "here") || platform::HasExited(pid); },
                                   std::chrono::seconds(20)));
  EXPECT_FALSE(platform::HasExited(pid));

  testsupport::WriteFile(folder + "gate", "");
  EXPECT_TRUE(testsupport::WaitFor([&] { return platform::HasExited(pid); }, std::chrono::seconds(20)));
  EXPECT_TRUE(platform::HasExited(pid)) << "still there to be reaped";
  EXPECT_EQ(platform::WaitForExit(pid), 7);

  EXPECT_EQ(platform::StartProcess({"/nonexistent/program"}, ""), -2);
}

TEST(SpawnDetached, RefusesAnEmptyArgumentList) {
  EXPECT_LT(platform::SpawnDetached({}, ""), 0);
  EXPECT_LT(platform::SpawnDetached({""}, ""), 0);
}

}  // namespace
