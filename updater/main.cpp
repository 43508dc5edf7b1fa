// The updater's entry: an install cut short is recovered at every start; then
// "--parm=<description file>" or nothing more happens. Exit code 0 on every path.

#include <signal.h>

#include <string>
#include <vector>

#include "updater/command_line.h"
#include "updater/updater_app.h"

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  return RunUpdater(ParmValue(std::vector<std::string>(argv + 1, argv + argc)));
}
