// The updater's entry: "--parm=<description file>" or nothing happens; exit code 0 on
// every path.

#include <signal.h>

#include <string>
#include <vector>

#include "updater/command_line.h"
#include "updater/updater_app.h"

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::string parm = ParmValue(std::vector<std::string>(argv + 1, argv + argc));
  if (!IsUsableParm(parm)) return 0;
  return RunUpdater(parm);
}
