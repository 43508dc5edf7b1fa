#include "common/install/own_install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/proc_scan.h"

namespace {

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

InstallRecovery RecoverOwnInstallAtStart(char* const argv[]) {
  const std::string executable = platform::ProcessExecutablePath(getpid());
  struct stat running {};
  if (executable.empty() || stat("/proc/self/exe", &running) != 0) return {};
  InstallRecovery recovery = RecoverInterruptedInstall(std::filesystem::path(executable).parent_path().string());
  // The rollback (or the install it waited for) may have renamed another program over
  // this one: a program never runs on files of another version.
  struct stat at_path {};
  if (stat(executable.c_str(), &at_path) != 0 || SameFile(at_path, running)) return recovery;
  execv(executable.c_str(), argv);
  return recovery;
}
