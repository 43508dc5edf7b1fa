#pragma once
// Installing a downloaded zip package over an install folder, all or nothing, also when
// the installing process is killed or the machine loses power half-way, and never
// leaving a path of the install missing on the way:
//   1. every entry is extracted into a staging folder ".Kestrup-unpack-XXXXXX" inside the
//      install folder and checked (size, CRC, safe name); an entry without a Unix mode that
//      replaces a file takes that file's mode;
//   2. the staged tree is checked against the install: no file where a folder is (or the
//      reverse), and every folder that gets or loses an entry is writable;
//   3. the file system is synced, and the plan (folders to make, files to add or replace)
//      is written to the journal ".Kestrup-journal";
//   4. the new folders are made; each old file is hard-linked into a backup folder
//      ".Kestrup-backup-XXXXXX" and the new one renamed over it in one step, so the old
//      file keeps its name until the new one has it; new files are renamed into place;
//      then the file system is synced and the journal marked done;
//   5. backup, staging and journal are removed.
// A failure in 1-4 puts the old files back (each kept file renamed over its name in one
// step). A run killed in 3-5 leaves its journal: the next recovery rolls the install back
// (or, when the journal says done, only tidies up). A journal that cannot be read is
// never replaced or removed, nor the backups beside it: it stops every later install.
//
// Installs and recoveries of one install folder take turns across processes: each holds
// an exclusive lock on the install folder itself while it runs, waiting for it first.
// Any thread; the caller's thread waits for the lock.

#include <string>

// True when every file of the package is in place; false with the install as it was
// (also, touching nothing, when an earlier install's journal is left that cannot be
// undone or read).
bool InstallPackage(const std::string& archive, const std::string& install_folder);

// Finishes or rolls back what an interrupted install left in the install folder, then
// removes leftover staging and backup folders. True when nothing of an unfinished install
// is left; false when its journal cannot be read or its rollback did not complete (then
// everything stays for a later attempt).
bool RecoverInterruptedInstall(const std::string& install_folder);
