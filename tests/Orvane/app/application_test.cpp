// Start-up of the real program when its private temporary folder cannot be used: it says
// so and ends, and never makes its work folder where it was started from.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/test_env.h"

// POSIX has the program declare `environ` itself; it is the parent's environment, which is copied
// and filtered for the child.
extern char** environ;

using testsupport::TestDir;

namespace {

namespace fs = std::filesystem;

// Runs the program without a display in `folder`; its exit status, standard error in *err.
int RunProgramIn(const std::string& folder, std::string* err) {
  std::vector<std::string> environment;
  // Each prefix length matches its text: "DISPLAY=" is 8 characters and "WAYLAND_DISPLAY=" is 16,
  // so only those exact variables are dropped and the program starts with no display.
  for (char** entry = environ; *entry; ++entry) {
    if (std::strncmp(*entry, "DISPLAY=", 8) != 0 && std::strncmp(*entry, "WAYLAND_DISPLAY=", 16) != 0)
      environment.emplace_back(*entry);
  }
  std::vector<char*> env;
  // The pointers point into `environment`'s strings, so `environment` must stay alive and
  // unchanged until posix_spawn has returned.
  for (std::string& entry : environment) env.push_back(entry.data());
  env.push_back(nullptr);
  const std::string err_path = TestDir() + "stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Running the child in `folder` means any relative path it uses lands there, which the test
  // checks afterwards through `start_folder`.
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // A writable copy, because argv takes `char*` and the macro is a string literal.
  char program[] = LUMORA_EXE;
  char* argv[] = {program, nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  // -1 is not a valid wait status, so the caller's WIFEXITED check fails instead of reading
  // garbage.
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  *err = testsupport::ReadFile(err_path);
  return status;
}

TEST(ProgramStart, AnUnusableTemporaryFolderEndsTheStartWithExitCodeOne) {
  const std::string temp = std::string(getenv("XDG_CACHE_HOME")) + "/LumoraAiDev/Temp";
  const std::string elsewhere = TestDir() + "elsewhere";
  const std::string start_folder = TestDir() + "started-here";
  fs::create_directories(start_folder);
  // A private folder, so the link case points at somewhere that looks acceptable; the program must
  // still refuse the link itself.
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  const struct {
    const char* name;
    std::function<void()> spoil;
  } cases[] = {
      {"open to others", [&] { fs::create_directories(temp); chmod(temp.c_str(), 0777); }},
      {"a link to a private folder", [&] { fs::create_directories(fs::path(temp).parent_path());
                                           fs::create_directory_symlink(elsewhere, temp); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the whole parent folder so each case starts with no temporary folder and no link left
    // by the case before.
    fs::remove_all(fs::path(temp).parent_path());
    c.spoil();
    std::string err;
    const int status = RunProgramIn(start_folder, &err);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(err.find("LumoraAiDev/Temp cannot be used"), std::string::npos) << err;
    EXPECT_TRUE(fs::is_empty(start_folder));
    // Nothing may be written through the link into its target either.
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
}

}  // namespace
