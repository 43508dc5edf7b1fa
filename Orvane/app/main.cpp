// The main program's entry: the same steps in every start; exit code 0 unless the private
// temporary folder cannot be used.

#include <signal.h>

#include <string>
#include <vector>

#include "Orvane/app/OrvaneApplication.h"
#include "Orvane/app/crash_handlers.h"

int main(int argc, char** argv) {
  InstallProgramCrashHandlers();
  InstallQuitSignalHandlers();
  signal(SIGPIPE, SIG_IGN);
  OrvaneApplication::Instance();
  return RunApplication(std::vector<std::string>(argv + 1, argv + argc));
}
