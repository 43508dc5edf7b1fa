/*
 * Runs the pack writer program named by PACK_WRITER_PATH as a child process on a folder and an
 * output path, waits for it, and hands back its exit code.
 */
#include "tests/Orvane/browser/pack_fixture.h"

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace browser_test {

int RunPackWriter(const std::string& folder, const std::string& output) {
  const std::string program = PACK_WRITER_PATH;
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(folder.c_str()),
                  const_cast<char*>(output.c_str()), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  // A child ended by a signal has no exit code, so it counts as -1, the same as a failed start.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace browser_test
