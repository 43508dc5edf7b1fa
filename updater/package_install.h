#pragma once
// Installing a downloaded zip package over the install folder, all or nothing, also when
// the updater is killed or the machine loses power half-way:
//   1. every entry is extracted into a staging folder ".Kestrup-unpack-XXXXXX" inside the
//      install folder and checked (size, CRC, safe name); an entry without a Unix mode that
//      replaces a file takes that file's mode;
//   2. the staged tree is checked against the install: no file where a folder is (or the
//      reverse), and every folder that gets or loses an entry is writable;
//   3. the file system is synced, and the plan (folders to make, files to add or replace)
//      is written to the journal ".Kestrup-journal";
//   4. each old file is moved into a backup folder ".Kestrup-backup-XXXXXX" and the new one
//      renamed into its place; then the file system is synced and the journal marked done;
//   5. backup, staging and journal are removed.
// A failure in 1-4 puts the old files back. A run killed in 3-5 leaves its journal: the
// next start rolls the install back (or, when the journal says done, only tidies up).
//
// Runs on the updater's UI thread; one install per install folder at a time (the
// updater's single-instance lock guarantees it).

#include <string>

// True when every file of the package is in place; false with the install as it was.
bool InstallPackage(const std::string& archive, const std::string& install_folder);

// Finishes or rolls back what a killed install left in the install folder, then removes
// leftover staging and backup folders. Call at start, before any install.
void RecoverInterruptedInstall(const std::string& install_folder);
