/*
 * Checks the process helpers: running an argument list without a shell and reading back its result
 * and output, stopping such a run, starting a detached process, and ending processes by program
 * name. Shell scripts report through files in TestDir, so the test thread can tell when a child is
 * running and what it did when SIGTERM came. The stop tests make the blocking call on a second
 * thread, wait for the child's "ready" file, then request the stop. The name tests run copies of
 * /bin/sleep under names built from the test's pid, so no unrelated process can match.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/misctools/misctools.h"
#include "platform/proc_scan.h"
#include "tests/support/test_env.h"

using testsupport::TestDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Declared so that Start can pass the test's own environment to posix_spawn.
extern char** environ;

namespace {

// One script, the result the call should return for it, and the exact text it should add to the
// output string.
struct RunCase {
  const char* script;
  int result;
  const char* output;
};

TEST(RunProcessHidden, ReportsExitStatusSignalsAndBothOutputStreams) {
  // The output string starts as "before:", so each case also checks that text is appended, not
  // replaced. In the second case stderr is expected in the same string as stdout. The "cat" case
  // only finishes if the child's stdin is at end of file at once.
  const RunCase cases[] = {
      {"echo ok; exit 3", 3, "ok\n"},
      {"echo out; echo err >&2", 0, "out\nerr\n"},
      // A signal the program did not send ends the child in failure, whichever it is.
      {"echo bye; kill -KILL $$", -1, "bye\n"},
      {"kill -TERM $$", -1, ""},
      {"kill -SEGV $$", -1, ""},
      {"cat; echo \"stdin done\"", 0, "stdin done\n"},
  };
  for (const RunCase& c : cases) {
    std::string output = "before:";
    EXPECT_EQ(RunProcessHidden({"/bin/sh", "-c", c.script}, "", output), c.result) << c.script;
    EXPECT_EQ(output, std::string("before:") + c.output) << c.script;
  }
}

// On Linux ENOENT is 2, so -2 is minus errno for a missing program or working folder. A bare "sh"
// fails too, because no PATH search is done. An empty argument list only has to give some negative
// value, and no failure writes any output.
TEST(RunProcessHidden, GivesMinusErrnoWhenTheChildCannotStart) {
  std::string output;
  EXPECT_EQ(RunProcessHidden({TestDir() + "no-such-program"}, "", output), -2);
  EXPECT_EQ(RunProcessHidden({"sh", "-c", "true"}, "", output), -2) << "no PATH search";
  EXPECT_EQ(RunProcessHidden({"/bin/true"}, TestDir() + "missing-folder", output), -2);
  EXPECT_LT(RunProcessHidden({}, "", output), 0);
  EXPECT_EQ(output, "");
}

// Each element reaches /bin/echo as one argument, so the space, "$HOME", the glob and the
// semicolon come back unchanged, joined by single spaces.
TEST(RunProcessHidden, PassesArgumentsWordForWordWithoutAShell) {
  std::string output;
  EXPECT_EQ(RunProcessHidden({"/bin/echo", "a b", "$HOME", "*", "; rm -rf /"}, "", output), 0);
  EXPECT_EQ(output, "a b $HOME * ; rm -rf /\n");
}

TEST(RunProcessHidden, RunsInTheWorkingFolder) {
  // The folder is made canonical because pwd prints a path with its links resolved. The space in
  // "work dir" checks that the folder name is passed whole.
  const std::string folder = fs::canonical(TestDir()).string() + "/work dir";
  fs::create_directory(folder);
  std::string output;
  EXPECT_EQ(RunProcessHidden({"/bin/pwd"}, folder, output), 0);
  EXPECT_EQ(output, folder + "\n");
}

TEST(RunProcessHidden, ChildSeesOnlyStandardDescriptors) {
  // A descriptor we leave inheritable on purpose must still not reach the child.
  int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // Neither open without O_CLOEXEC nor dup2 sets close-on-exec, so both descriptors would be
  // inherited by default. Listing /proc/$$/fd shows the shell's own descriptors, and exactly 0, 1
  // and 2 are expected.
  ASSERT_EQ(dup2(leaked, 50), 50);
  std::string output;
  EXPECT_EQ(RunProcessHidden({"/bin/sh", "-c", "ls /proc/$$/fd"}, "", output), 0);
  EXPECT_EQ(output, "0\n1\n2\n");
  close(50);
  close(leaked);
}

// A stop ends a running child: SIGTERM first, SIGKILL for one that ignores it. The run's
// result is told apart from any exit, and the child is gone when the call returns.
struct StopCase {
  const char* name;
  const char* script;  // writes its pid to "ready" once it runs
  const char* after;   // what the child wrote to "term" when SIGTERM came
};

// "obeys" handles TERM by writing "got" and exiting 0, yet the result must still be
// kProcessStopped. "ignores" sets TERM to be ignored and then execs sleep, which keeps that
// setting, so only SIGKILL can end it and "term" is never written.
TEST(RunProcessHidden, AStopEndsTheChildAndIsToldApartFromSuccess) {
  const StopCase cases[] = {
      {"obeys", "trap 'echo got > term; exit 0' TERM; echo $$ > ready; while :; do sleep 0.1; done", "got\n"},
      {"ignores", "trap '' TERM; echo $$ > ready; exec sleep 60", ""},
  };
  for (const StopCase& c : cases) {
    const std::string folder = TestDir() + c.name + "/";
    fs::create_directories(folder);
    std::stop_source stop;
    // Starts at 1 so that a result that was never stored cannot pass for success.
    std::atomic<int> result{1};
    std::atomic<bool> returned{false};
    std::thread run([&] {
      std::string output;
      result = RunProcessHidden({"/bin/sh", "-c", c.script}, folder, output, stop.get_token());
      returned = true;
    });
    // Waits for at least two bytes, a pid digit and its newline, so stoi never reads a file that
    // is empty or only half written.
    ASSERT_TRUE(testsupport::WaitFor([&] { return testsupport::ReadFile(folder + "ready").size() > 1; }, 30s))
        << c.name;
    const pid_t child = std::stoi(testsupport::ReadFile(folder + "ready"));
    // The call must still be blocked here, so its later return can only come from the stop.
    EXPECT_FALSE(returned);
    stop.request_stop();
    EXPECT_TRUE(testsupport::WaitFor([&] { return returned.load(); }, 30s)) << c.name;
    run.join();
    EXPECT_EQ(result, kProcessStopped) << c.name;
    EXPECT_NE(result, 0);
    // kill with signal 0 still succeeds on an unreaped zombie, so -1 shows the child was both
    // ended and waited for.
    EXPECT_EQ(kill(child, 0), -1) << c.name << ": the child is gone and reaped";
    EXPECT_EQ(testsupport::ReadFile(folder + "term"), c.after) << c.name;
  }
}

TEST(RunProcessHidden, AStopRequestedBeforeStartsNothingAndAnUnusedOneChangesNothing) {
  std::stop_source stop;
  std::string output;
  // A token that was never triggered leaves the run as it would be without one: exit code 4 and
  // the full output.
  EXPECT_EQ(RunProcessHidden({"/bin/sh", "-c", "echo ran; exit 4"}, "", output, stop.get_token()), 4);
  EXPECT_EQ(output, "ran\n");
  stop.request_stop();
  output.clear();
  // Once the stop has been requested, the call returns kProcessStopped and the empty output shows
  // the script never ran.
  EXPECT_EQ(RunProcessHidden({"/bin/sh", "-c", "echo ran"}, "", output, stop.get_token()), kProcessStopped);
  EXPECT_EQ(output, "");
}

TEST(RunProcessHiddenDiscardOutput, KeepsNothingButTheResult) {
  // The script prints text and exits 7; only the 7 is checked.
  EXPECT_EQ(RunProcessHiddenDiscardOutput({"/bin/sh", "-c", "echo chatty; exit 7"}, ""), 7);
}

TEST(StartDetachedProcess, StartsInItsOwnSessionAndIsReaped) {
  const int pid = StartDetachedProcess({"/bin/sleep", "30"}, TestDir());
  ASSERT_GT(pid, 0);
  // getsid equal to the pid means the child leads a new session. The cwd link under /proc shows it
  // runs in the given folder.
  EXPECT_EQ(getsid(pid), pid);
  EXPECT_TRUE(fs::equivalent("/proc/" + std::to_string(pid) + "/cwd", TestDir()));
  kill(pid, SIGKILL);
  // Gone from the process table only once someone has waited for it.
  EXPECT_TRUE(testsupport::WaitFor([pid] { return !fs::exists("/proc/" + std::to_string(pid)); }));
  EXPECT_EQ(StartDetachedProcess({TestDir() + "missing"}, ""), -2);
}

// A copy of sleep under a name no other process has.
std::string SleeperCopy(const std::string& name) {
  // owner_all gives the copy execute permission so it can be spawned.
  const std::string path = TestDir() + name;
  fs::copy_file("/bin/sleep", path);
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// Starts the program through posix_spawn, not through the helpers, so the test owns the children
// and can waitpid on them.
pid_t Start(const std::string& program) {
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("30"), nullptr};
  EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  return pid;
}

TEST(KillProcessesByName, EndsMatchingProcessesIgnoringCaseAndSparesOthers) {
  // The pid suffix keeps names apart between concurrent runs. target_a and target_b run the same
  // file. The bystander's name only adds "x", so matching by prefix would wrongly end it too.
  const std::string name = "zzSlp" + std::to_string(getpid() % 100000);
  const pid_t target_a = Start(SleeperCopy(name));
  const pid_t target_b = Start(TestDir() + name);
  const pid_t bystander = Start(SleeperCopy(name + "x"));
  // Wait until the children have replaced themselves with the copies.
  ASSERT_TRUE(testsupport::WaitFor([&] {
    return fs::read_symlink("/proc/" + std::to_string(target_b) + "/exe").filename() == name &&
           fs::read_symlink("/proc/" + std::to_string(bystander) + "/exe").filename() == name + "x";
  }));

  std::string upper = name;
  // The name is upper-cased to show the match ignores case; 2 counts the two targets.
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(KillProcessesByName(upper), 2);

  for (pid_t pid : {target_a, target_b}) {
    int status = 0;
    // Reaping each target here proves it died from SIGKILL and not by exiting.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child is still alive.
  EXPECT_EQ(waitpid(bystander, &status, WNOHANG), 0) << "the other program still runs";
  kill(bystander, SIGKILL);
  waitpid(bystander, &status, 0);
  // With every copy ended and reaped, nothing matches any more.
  EXPECT_EQ(KillProcessesByName(name), 0);
}

// A child the program ends by name ended on purpose: a clean end, as the program asked for
// it. The same child killed from outside (as the out-of-memory killer does) failed.
TEST(RunProcessHidden, OnlyAnEndTheProgramAskedForIsACleanEnd) {
  const std::string name = "zzEnd" + std::to_string(getpid() % 100000);
  const std::string program = SleeperCopy(name);
  // The same run happens twice: once ended through KillProcessesByName, once by a raw SIGKILL.
  for (const bool by_the_program : {true, false}) {
    std::atomic<int> result{1};
    std::atomic<bool> returned{false};
    std::thread run([&] {
      std::string output;
      result = RunProcessHidden({program, "30"}, "", output);
      returned = true;
    });
    std::vector<pid_t> running;
    // Polls until exactly one process has the name and keeps its pid for the outside kill.
    ASSERT_TRUE(testsupport::WaitFor([&] { return (running = platform::FindProcessesByName(name)).size() == 1; }, 30s));
    if (by_the_program) {
      EXPECT_EQ(KillProcessesByName(name), 1);
    } else {
      EXPECT_EQ(kill(running[0], SIGKILL), 0);
    }
    EXPECT_TRUE(testsupport::WaitFor([&] { return returned.load(); }, 30s));
    run.join();
    // Both cases die from the same signal; only the one the program asked for counts as 0.
    EXPECT_EQ(result, by_the_program ? 0 : -1) << (by_the_program ? "ended by name" : "killed from outside");
  }
}

}  // namespace
