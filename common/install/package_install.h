#pragma once
// Installing a downloaded zip package over an install folder, all or nothing, also when
// the installing process is killed or the machine loses power half-way, and never
// leaving a path of the install missing on the way. The install's six steps (the platform
// notes number them the same):
//   1. stage: every entry is extracted into a staging folder ".Kestrup-unpack-XXXXXX"
//      inside the install folder and checked (size, CRC, safe name); an entry without a
//      Unix mode that replaces a file takes that file's mode;
//   2. plan: the staged tree is checked against the install: no file where a folder is (or
//      the reverse), no link in its place or on its way, and every folder that gets or
//      loses an entry is writable;
//   3. journal: the file system is synced, and the plan (folders to make, files to add or
//      replace) is written to the journal ".Kestrup-journal";
//   4. move: the new folders are made; each old file is hard-linked into a backup folder
//      ".Kestrup-backup-XXXXXX" and the new one renamed over it in one step, so the old
//      file keeps its name until the new one has it; new files are renamed into place;
//   5. done: the file system is synced and the journal marked done;
//   6. tidy: backup, staging and journal are removed, the journal last.
// Until step 3 the install is untouched: a failure removes what was staged. A failure in
// steps 3-5 puts the old files back (each kept file renamed over its name in one step). A
// run killed once its journal is in place (steps 3-6) leaves it: the next recovery rolls
// the install back (or, when the journal says done, only tidies up). A journal that cannot
// be read is never replaced or removed, nor the backups beside it: it stops every later
// install.
//
// The install folder may be one others can write to (a shared or sticky folder), so
// nothing in it is trusted by its name: the journal, the staging and the backup folder are
// used only when each is this user's own (the effective user's) and nobody else may write
// to it (a journal is also a plain file with one name, never a link), and every path the
// journal names is reached below the install folder's descriptor without crossing or
// acting on a link (platform/beneath.h). A journal that fails this counts as unreadable.
// Staging and backup folders of others, and links, are never removed. So what another
// user puts there is never acted upon, and nothing outside the install folder is touched.
//
// Installs and recoveries of one install folder take turns across processes: each holds
// an exclusive lock on the install folder itself while it runs, waiting for it first.
// Any thread; the caller's thread waits for the lock.

#include <string>

// True when every file of the package is in place; false with the install as it was
// (also, touching nothing, when an earlier install's journal is left that cannot be
// undone, read or trusted, or when a link is where the package puts an entry or on the
// way to one).
bool InstallPackage(const std::string& archive, const std::string& install_folder);

// What a recovery left undone.
struct InstallRecovery {
  // Why something of an unfinished install is left (for the log; it names no path the
  // journal holds), or empty.
  std::string problem;

  bool complete() const { return problem.empty(); }
};

// Finishes or rolls back what an interrupted install left in the install folder, then
// removes leftover staging and backup folders of this user. Complete when nothing of an
// unfinished install is left; otherwise, when the journal cannot be read or trusted or
// its rollback did not complete, everything stays for a later attempt.
InstallRecovery RecoverInterruptedInstall(const std::string& install_folder);
