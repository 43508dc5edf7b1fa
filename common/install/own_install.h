#pragma once
// The start of a program that lives in an install folder the updater installs into: before
// it runs anything from the install, what an interrupted install left there is rolled back
// (after waiting for an install that runs), and when that put another file at the running
// executable's path, the program goes on as that file. The main program calls it first
// thing in main(), on the process's first thread.

#include "common/install/package_install.h"

// Recovers the folder of the running executable (RecoverInterruptedInstall) and returns
// what the recovery left undone, for the caller to report once it can. When the
// executable's path then names another file than the one running, executes that file with
// `argv` and the same environment, and does not return; when that fails, the running
// image goes on.
InstallRecovery RecoverOwnInstallAtStart(char* const argv[]);
