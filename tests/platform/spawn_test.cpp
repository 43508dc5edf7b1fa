#include "platform/spawn.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/proc_scan.h"
#include "tests/support/child_process.h"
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

// True once process pid is gone or a zombie nobody waits for.
bool IsGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const std::size_t name_end = line.rfind(')');
  return name_end == std::string::npos || line.compare(name_end + 2, 1, "Z") == 0;
}

// Runs the program of guarded_children_program.cpp on one of its roads in a folder of its
// own; the folder, ending with "/".
std::string RunGuardedChildrenProgram(const std::string& road, pid_t& program) {
  const std::string folder = testsupport::TestDir() + road + "/";
  std::filesystem::create_directories(folder);
  program = testsupport::Spawn({GUARDED_CHILDREN_PROGRAM, road, folder});
  return folder;
}

// The wait status of a child of ours that should end by itself; one still running after 30
// seconds is killed and gives nothing.
std::optional<int> EndOf(pid_t child) {
  const std::optional<int> status = testsupport::WaitExit(child, std::chrono::seconds(30));
  if (!status) {
    kill(child, SIGKILL);
    testsupport::WaitExit(child, std::chrono::seconds(30));
  }
  return status;
}

// What the program of a road that ends by itself reported.
std::string ReportOf(const std::string& road) {
  pid_t program = -1;
  const std::string folder = RunGuardedChildrenProgram(road, program);
  EXPECT_GT(program, 0);
  EXPECT_TRUE(testsupport::ExitedWithZero(EndOf(program)));
  return testsupport::ReadFile(folder + "report");
}

// A child the program started ends with it when the program is killed, whichever thread
// asked for it, and not before: by StartProcess the child outlives the thread that asked
// for it (that thread has ended when the child goes on), by the others its thread still
// waits for it. The program is a program of its own, as the main program is.
TEST(GuardedChildren, EndWhenTheProgramIsKilled) {
  for (const char* road : {"RunAndWait", "RunAndWaitDiscardingOutput", "StartProcess"}) {
    SCOPED_TRACE(road);
    pid_t program = -1;
    const std::string folder = RunGuardedChildrenProgram(road, program);
    ASSERT_GT(program, 0);
    const bool alive = testsupport::WaitFor([&] { return std::filesystem::exists(folder + "alive"); },
                                            std::chrono::seconds(20));
    pid_t child = 0;
    std::ifstream(folder + "pid") >> child;
    kill(program, SIGKILL);
    ASSERT_TRUE(testsupport::WaitExit(program, std::chrono::seconds(20)).has_value());
    ASSERT_TRUE(alive) << "the child ended before the program";
    ASSERT_GT(child, 0);
    EXPECT_TRUE(testsupport::WaitFor([&] { return IsGone(child); }, std::chrono::seconds(20)))
        << "the child outlived the program";
    kill(child, SIGKILL);
  }
}

// Where close_range is missing (Linux before 5.9) the descriptors are closed one by one,
// up to the top of the descriptor limit.
TEST(GuardedChildren, GetNoDescriptorOfOursWithoutCloseRange) {
  EXPECT_EQ(ReportOf("LeakWithoutCloseRange"), "result 0");
}

// With the standard descriptors closed, the pipes of a start take their numbers; the
// child's output and a failed start's error still reach the program.
TEST(GuardedChildren, StartWhenTheProgramHasNoStandardDescriptors) {
  EXPECT_EQ(ReportOf("StartWithoutStandardDescriptors"), "out\nerr\nresult 3\nmissing -2");
}

// No room for the spawner thread fails the start; the next start makes the thread.
TEST(GuardedChildren, StartFailsWithoutRoomForTheSpawnerAndWorksOnceThereIsRoom) {
  EXPECT_EQ(ReportOf("StartWithoutRoomForThreads"), "without room -11\nwith room 3");
}

// A forked copy of the program has no spawner thread: its start fails at once instead of
// waiting for one, or starting a child that the next end of a thread would kill.
TEST(GuardedChildren, AForkedCopyOfTheProgramCannotStartThem) {
  ASSERT_EQ(platform::RunAndWaitDiscardingOutput({"/bin/true"}, ""), 0);  // the spawner thread runs
  const pid_t copy = fork();
  ASSERT_GE(copy, 0);
  if (copy == 0) _exit(platform::RunAndWaitDiscardingOutput({"/bin/true"}, "") == -ENOTSUP ? 0 : 1);
  EXPECT_TRUE(testsupport::ExitedWithZero(EndOf(copy)));
}

// The thread that asked for a child may end before it: the child runs on.
TEST(GuardedChildren, OutliveTheThreadThatStartedThem) {
  pid_t pid = -1;
  std::thread([&pid] { pid = platform::StartProcess({"/bin/sleep", "60"}, ""); }).join();
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(testsupport::WaitFor([&] { return platform::HasExited(pid); }, std::chrono::seconds(1)));
  // Ended the program's way (by name), so its end was asked for: a clean one.
  EXPECT_TRUE(platform::KillProcessIfNamed(pid, "sleep"));
  EXPECT_EQ(platform::WaitForExit(pid), 0);
}

TEST(SpawnDetached, RefusesAnEmptyArgumentList) {
  EXPECT_LT(platform::SpawnDetached({}, ""), 0);
  EXPECT_LT(platform::SpawnDetached({""}, ""), 0);
}

}  // namespace
