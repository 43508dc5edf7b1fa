// The program's own services as start-up wires them for the commands: real processes,
// started and ended under a name no other process has.

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "Orvane/router/command_context.h"
#include "platform/spawn.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TestDir;

bool Running(pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

TEST(ProcessCommandServices, EndAndStartRealProcesses) {
  const CommandServices services = ProcessCommandServices();
  EXPECT_EQ(services.executable_name, "router_test");

  // A detached copy of sleep under a name of its own, ended by that name.
  const std::string name = "svcSlp" + std::to_string(getpid() % 100000);
  const std::string program = TestDir() + name;
  fs::copy_file("/bin/sleep", program);
  const int detached = services.start_detached({program, "30"}, TestDir());
  ASSERT_GT(detached, 0);
  ASSERT_TRUE(testsupport::WaitFor([&] {
    std::error_code ignored;
    return fs::read_symlink("/proc/" + std::to_string(detached) + "/exe", ignored).filename() == name;
  }));
  EXPECT_EQ(services.end_processes_named(name), 1);
  EXPECT_TRUE(testsupport::WaitFor([&] { return !Running(detached); })) << "ended and reaped";

  // A child of ours, waited for.
  const pid_t child = services.start_child({"/bin/sh", "-c", "exit 3"}, "");
  ASSERT_GT(child, 0);
  EXPECT_EQ(platform::WaitForExit(child), 3);
}

}  // namespace
