#pragma once
// Folder, path, child-process, time, version and digest helpers of the main program.
//
// Every path is UTF-8 text. Folder paths returned here end with "/" (or are empty on
// failure). When paths are taken apart, both "/" and "\\" count as separators.
// No helper throws: failures are reported by the result alone.

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/proc_scan.h"

// ---- Folders -------------------------------------------------------------------------

// Folder of the running executable, e.g. "/opt/lumora/"; empty on failure.
std::string GetAppDirectory();

// The user's private temporary folder "${XDG_CACHE_HOME:-$HOME/.cache}/LumoraAiDev/Temp/",
// created 0700 when missing. Empty when it is not a real folder owned by the user and
// closed to group and others (a link or an open folder is never used).
std::string GetTempDirectory();

// "${XDG_CONFIG_HOME:-$HOME/.config}/", created 0700 when missing; empty on failure.
std::string GetLocalAppDataDirectory();

// The user's documents folder (XDG_DOCUMENTS_DIR of user-dirs.dirs, else $HOME/Documents),
// read afresh at each call and created when missing; empty on failure.
std::string GetDocumentsDirectory();

// ---- Paths and trees -----------------------------------------------------------------

// Creates the folder and every missing parent. True only when a folder exists afterwards
// (also when it existed before).
bool CreateDirectoryTree(const std::string& path);

// out = the path up to and including its last separator; the first character is never
// taken, so "x" and "/x" give false. A path ending with a separator is its own parent.
bool GetParentDirectory(const std::string& path, std::string& out);

// out = the text after the last separator; a bare name is its own file name; false for an
// empty path or one that ends with a separator.
bool GetFileNameFromPath(const std::string& path, std::string& out);

// Deletes everything below the folder, then the folder; the result is whether the folder
// itself was removed. Links are removed themselves, never followed (also a link given as
// the folder, with or without a trailing "/").
bool DeleteDirectoryTree(const std::string& folder);

// Copies the tree of src into dst (created with its parents), replacing files of the same
// name; each file appears in dst only whole, under its own name. Links, special files and
// the programs' own temporary files (platform::IsOwnTemporaryName) are skipped. A failed
// entry is reported on standard error and the copy goes on; false when the walk itself
// fails or dst lies inside src.
bool CopyFolder(const std::string& src, const std::string& dst);

// Every regular file below the folder whose name matches the shell wildcard pattern
// (fnmatch, case-sensitive): first the folder's own matches, then each sub-folder's list,
// names in byte order. Links are neither listed nor followed; the programs' own temporary
// files are not listed.
std::vector<std::string> ListFilesRecursive(const std::string& folder, const std::string& pattern);

// Moves a file or folder to dst (one trailing separator of dst is dropped). Never replaces
// a folder: onto an existing folder, a folder's content is merged (files replace files,
// folders merge); across file systems, entries are copied, synced and then removed.
bool ShellFileOperation(const std::string& src, const std::string& dst);

// Name of a fresh, empty file "<folder>/<prefix>XXXXXX.tmp" created with mode 0600;
// empty on failure.
std::string CreateUniqueTempFile(const std::string& folder, const std::string& prefix);

// ---- Child processes -----------------------------------------------------------------

// Runs argv[0] (a path; no shell, no PATH search) with the arguments argv[1..] in
// working_folder (empty: the current folder), standard input from /dev/null, and waits
// for it. Its standard output and error are appended to output and echoed to our own
// standard output. Result: the exit status; 0 when the program itself ended it on purpose
// (KillProcessesByName); -1 for a signal the program did not send (the child failed) or
// when no pipe could be made; -errno when it could not be started (a missing program
// gives -2).
// A requested `stop` ends the child (SIGTERM, then SIGKILL half a second later) and gives
// kProcessStopped; a stop requested before the call starts nothing.
int RunProcessHidden(const std::vector<std::string>& argv, const std::string& working_folder,
                     std::string& output, std::stop_token stop = {});

// RunProcessHidden's result for a child that its stop ended (-ECANCELED).
inline constexpr int kProcessStopped = -125;

// As RunProcessHidden for long-running children whose output nobody reads: their standard
// output and error go to /dev/null.
int RunProcessHiddenDiscardOutput(const std::vector<std::string>& argv,
                                  const std::string& working_folder);

// Starts argv[0] in its own session without waiting for it (the child is reaped in the
// background); standard input from /dev/null, output shared with ours. Result: the child's
// process id, or -errno when it could not be started.
int StartDetachedProcess(const std::vector<std::string>& argv, const std::string& working_folder);

// Ends (SIGKILL) every process of this user whose executable or command name equals the
// name, compared ASCII case-insensitively; never this process. Processes that cannot be
// signalled are skipped. Result: how many were signalled. The platform's own function,
// under the name the program's units call.
using platform::KillProcessesByName;

// ---- Programs the main program starts --------------------------------------------------

inline constexpr char kMainProgramName[] = "LumoraAiDev";
inline constexpr char kUpdaterProgramName[] = "Kestrup";
inline constexpr char kUpdaterRelativePath[] = "update/Kestrup";      // inside the install folder
inline constexpr char kAnnotationServerName[] = "ostrelvan";
inline constexpr char kMarkupToolName[] = "dravik";
inline constexpr char kMarkupToolRelativePath[] = "kivard/dravik";    // inside the install folder
inline constexpr char kArchiverName[] = "7zz";
inline constexpr char kSystemArchiverPath[] = "/usr/bin/7zz";

// The 7-Zip program: kArchiverName in program_folder (ending with "/") when it is an
// executable regular file there, else kSystemArchiverPath. Never searched in PATH.
std::string GetArchiverPath(const std::string& program_folder);

// ---- Time ----------------------------------------------------------------------------

// Monotonic counter in milliseconds.
std::int64_t GetTickMilliseconds();

// Local time "%F %T"; mode 1 adds ".<ms>", mode 2 also ".<us>", mode 3 also ".<ns>", each
// fraction in plain decimal without leading zeros (0-999). Other modes: mode 0.
std::string GetTimeStamp(int mode);

// ---- Version and digest --------------------------------------------------------------

// The version text the file carries in its ".lumora_version" ELF section; empty when the
// file has none or is not a readable ELF file.
std::string GetProductVersionString(const std::string& path);

// The version text with every "." removed, its leading decimal digits read as a number
// (1.0.1.29 gives 10129, capped at INT_MAX); 0 when there is none.
int GetProductVersionNumber(const std::string& path);

// MD5 of the file's bytes as 32 lower-case hex digits. A file that cannot be opened gives
// the digest of empty input (d41d8cd98f00b204e9800998ecf8427e); a read error, and anything
// but a regular file (a FIFO, a device, a folder; opened without blocking), gives empty
// text. Safe on any thread (each thread has its own 5 MiB buffer).
std::string GetFileMd5Hex(const std::string& path);

// MD5 of bytes in memory as 32 lower-case hex digits; empty text if the digest fails. Any thread.
std::string GetMd5Hex(std::string_view bytes);
