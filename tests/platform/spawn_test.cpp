#include "platform/spawn.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/proc_scan.h"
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
  // SIGUSR1 is blocked in this thread's mask, which would otherwise also carry across exec into
  // the child.
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

  std::string output;
  // grep prints the SigIgn and SigBlk lines of its own status, each a hexadecimal mask.
  int result = platform::RunAndWait({"/bin/grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"}, "",
                                    [&output](std::string_view block) { output.append(block); });
  ASSERT_EQ(result, 0);
  // Signal n is bit n-1 of each mask, so signal 1 is the lowest bit.
  const unsigned long long pipe_bit = 1ull << (SIGPIPE - 1);
  const unsigned long long usr1_bit = 1ull << (SIGUSR1 - 1);
  // Adding 7 skips the seven characters of "SigIgn:"; stoull then skips the whitespace before the
  // hex digits.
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
  // A million NUL bytes must all arrive, far more than a single read of the pipe returns.
  EXPECT_EQ(output, std::string(1000000, '\0'));
}

TEST(SpawnDetached, StartsTheChildEvenWhenNoReaperThreadCanBeMade) {
  int pid = -1;
  {
    testsupport::NoRoomForThreads no_room;
    // Even while no_room is in scope, the child must start and its pid must come back.
    pid = platform::SpawnDetached({"/bin/sleep", "30"}, "");
  }
  ASSERT_GT(pid, 0);
  // kill returning 0 shows the process exists; the same call ends its 30-second sleep.
  EXPECT_EQ(kill(pid, SIGKILL), 0);
}

TEST(RunAndWaitDiscardingOutput, ChildWritesToDevNullAndItsStatusComesBack) {
  // The shell checks that its stdout and stderr both point to /dev/null, writes a megabyte there,
  // and exits 7 only if all of that held.
  EXPECT_EQ(platform::RunAndWaitDiscardingOutput(
                {"/bin/sh", "-c", "[ \"$(readlink /proc/$$/fd/1)\" = /dev/null ] && "
                                  "[ \"$(readlink /proc/$$/fd/2)\" = /dev/null ] && head -c 1000000 /dev/zero && exit 7"},
                ""),
            7);
  // A program that cannot be started gives -2.
  EXPECT_EQ(platform::RunAndWaitDiscardingOutput({"/nonexistent/program"}, ""), -2);
}

TEST(StartProcess, ChildKeepsOurInputDiscardsItsOutputAndWaitsToBeReaped) {
  const std::string folder = testsupport::TestDir();
  // The file the test's stdin points to is passed as $1, so the child can compare its own fd 0
  // with it.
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
  // Waiting ends either when the child has made "here" or when it has exited 9 early; the next
  // check tells the two apart.
  ASSERT_TRUE(testsupport::WaitFor([&] { return std::filesystem::exists(folder + "here") || platform::HasExited(pid); },
                                   std::chrono::seconds(20)));
  // Not exited means the descriptor checks passed and the child is looping at the gate.
  EXPECT_FALSE(platform::HasExited(pid));

  testsupport::WriteFile(folder + "gate", "");
  EXPECT_TRUE(testsupport::WaitFor([&] { return platform::HasExited(pid); }, std::chrono::seconds(20)));
  EXPECT_TRUE(platform::HasExited(pid)) << "still there to be reaped";
  // WaitForExit reaps the child and returns its exit code, 7.
  EXPECT_EQ(platform::WaitForExit(pid), 7);

  // StartProcess also reports a program that cannot be started as -2.
  EXPECT_EQ(platform::StartProcess({"/nonexistent/program"}, ""), -2);
}

// True once process pid is gone or a zombie nobody waits for.
bool IsGone(pid_t pid) {
  // The name in /proc/<pid>/stat sits in parentheses and may itself hold ')' or spaces. The last
  // ')' is therefore found, and the state letter is read two characters after it.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // No stat line means the process no longer exists.
  if (!std::getline(stat, line)) return true;
  const std::size_t name_end = line.rfind(')');
  return name_end == std::string::npos || line.compare(name_end + 2, 1, "Z") == 0;
}

// A child the program started ends with it when the program is killed, whichever thread
// started it: a worker thread started the 7-Zip-like child here, and still waits for it.
TEST(GuardedChildren, EndWhenTheProgramIsKilled) {
  // Each road runs in a program of its own, forked here, because the program is killed at the end
  // of the round.
  for (const char* road : {"RunAndWait", "RunAndWaitDiscardingOutput", "StartProcess"}) {
    SCOPED_TRACE(road);
    const std::string pid_file = testsupport::TestDir() + road + ".pid";
    // The child writes its own pid to the file and then execs sleep, which keeps that pid.
    const std::vector<std::string> child = {"/bin/sh", "-c", "echo $$ > \"$1\"; exec sleep 60", "sh", pid_file};
    const pid_t program = fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
      // The worker thread, not the program's main thread, starts the child and waits for it.
      std::thread worker([&] {
        const std::string name = road;
        if (name == "RunAndWait") platform::RunAndWait(child, "", nullptr);
        if (name == "RunAndWaitDiscardingOutput") platform::RunAndWaitDiscardingOutput(child, "");
        if (name == "StartProcess") platform::WaitForExit(platform::StartProcess(child, ""));
      });
      worker.join();
      _exit(0);
    }
    pid_t grandchild = 0;
    ASSERT_TRUE(testsupport::WaitFor(
        [&] {
          // grandchild stays 0 until the file holds a number.
          std::ifstream(pid_file) >> grandchild;
          return grandchild > 0;
        },
        std::chrono::seconds(20)));
    // SIGKILL runs no handler in the program, so the child's end cannot come from code the program
    // runs as it exits.
    kill(program, SIGKILL);
    waitpid(program, nullptr, 0);
    EXPECT_TRUE(testsupport::WaitFor([&] { return IsGone(grandchild); }, std::chrono::seconds(5)))
        << "the child outlived the program";
    // Ends the child in case the check above failed, so it does not keep sleeping.
    kill(grandchild, SIGKILL);
  }
}

// The thread that asked for a child may end before it: the child runs on.
TEST(GuardedChildren, OutliveTheThreadThatStartedThem) {
  pid_t pid = -1;
  // The starting thread is joined before the checks, so it has already ended while the child runs.
  std::thread([&pid] { pid = platform::StartProcess({"/bin/sleep", "60"}, ""); }).join();
  ASSERT_GT(pid, 0);
  // The wait is expected to time out, because the child is still running a second later.
  EXPECT_FALSE(testsupport::WaitFor([&] { return platform::HasExited(pid); }, std::chrono::seconds(1)));
  // Ended the program's way (by name), so its end was asked for: a clean one.
  EXPECT_TRUE(platform::KillProcessIfNamed(pid, "sleep"));
  EXPECT_EQ(platform::WaitForExit(pid), 0);
}

TEST(SpawnDetached, RefusesAnEmptyArgumentList) {
  // An empty list and an empty program name both give a negative result.
  EXPECT_LT(platform::SpawnDetached({}, ""), 0);
  EXPECT_LT(platform::SpawnDetached({""}, ""), 0);
}

}  // namespace
