#pragma once
// Crash reports of the main program: into its private temporary folder, named after
// its executable. Installed first thing in every process of the program.

void InstallProgramCrashHandlers();
