// The main program's entry: the same steps in every start; exit code 0 unless the private
// temporary folder cannot be used. An update cut short in the program's folder is rolled
// back before anything else runs; what that cannot do goes to standard error at once and
// to the log once it is open.

#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Orvane/app/OrvaneApplication.h"
#include "Orvane/app/crash_handlers.h"
#include "common/install/own_install.h"

int main(int argc, char** argv) {
  const InstallRecovery recovery = RecoverOwnInstallAtStart(argv);
  if (!recovery.complete()) std::fprintf(stderr, "LumoraAiDev: install recovery: %s\n", recovery.problem.c_str());
  InstallProgramCrashHandlers();
  InstallQuitSignalHandlers();
  signal(SIGPIPE, SIG_IGN);
  OrvaneApplication::Instance();
  return RunApplication(std::vector<std::string>(argv + 1, argv + argc), recovery.problem);
}
