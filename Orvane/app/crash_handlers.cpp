#include "Orvane/app/crash_handlers.h"

#include <unistd.h>

#include "common/misctools/misctools.h"
#include "platform/crash_report.h"
#include "platform/proc_scan.h"

void InstallProgramCrashHandlers() {
  // Without a usable temporary folder reports go to the current folder.
  platform::InstallCrashHandlers(GetTempDirectory(), platform::ProcessExecutableName(getpid()));
}
