#pragma once
// Temporary files: unique names, the private work folder, and replacing a file as a whole
// through a temporary file beside it (written, synced, renamed into place), so the target
// holds either its old or its whole new content whatever fails part-way (a full disk, a
// crash). Any thread; every call is independent.

#include <fcntl.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace platform {

// Prefix and suffix of the one name of the programs' temporary files beside the page's
// files (kOwnTemporaryName below).
inline constexpr std::string_view kOwnTemporaryPrefix = ".lumora-";
inline constexpr std::string_view kOwnTemporarySuffix = ".tmp";

// True when a file name (not a path) has the exact form of the programs' temporary files
// beside the page's files, ".lumora-" + six letters or digits + ".tmp", so folder work
// (copies, packing, pushes, listings) can leave such a file out. Every other name is the
// page's, also one that begins ".lumora-" (".lumora-notes.txt").
bool IsOwnTemporaryName(std::string_view file_name);

// A unique name: prefix, six random letters and digits, suffix. Every name of one rule has
// the same length, whatever the random part.
struct UniqueName {
  std::string prefix;
  std::string suffix;
};

// The one name of the programs' temporary files beside other files: ".lumora-XXXXXX.tmp".
// Its length does not depend on the file it stands in for, so a target name of 255 bytes
// still has a temporary name.
inline const UniqueName kOwnTemporaryName{std::string(kOwnTemporaryPrefix), std::string(kOwnTemporarySuffix)};

// Creates a file that did not exist, "<folder><prefix>XXXXXX<suffix>" (folder empty or ending
// with "/"; relative paths from folder_fd, or AT_FDCWD), opened for writing with `mode` less
// the umask; its path in `path`. Invalid (errno set) when none could be made.
UniqueFd OpenUniqueFile(int folder_fd, const std::string& folder, const UniqueName& name, mode_t mode,
                        std::string& path);

// Creates "<folder>/<prefix>XXXXXX.tmp" (mode 0600, empty, closed) with a fresh random
// part and returns its path; empty on failure. folder may end with "/".
std::string CreateUniqueFile(const std::string& folder, const std::string& prefix);

// Creates the folder (and missing parents) with mode 0700 when missing, then checks with
// lstat that it is a real folder owned by this user with no group or other permissions.
bool EnsurePrivateFolder(const std::string& path);

// How ReplaceFileAtomically names and sets up the temporary file.
struct ReplaceOptions {
  // Its name in the target's folder. Files beside the page's files keep the one own name,
  // so folder work can tell them apart.
  UniqueName temp_name = kOwnTemporaryName;
  // Created with this mode less the umask...
  mode_t create_mode = 0600;
  // ...and given exactly these permission bits before the rename, when set.
  std::optional<mode_t> mode;
  // A relative target (and its temporary file) is found from this folder.
  int folder_fd = AT_FDCWD;
  // Synced to the disk before the rename. Off only where the file is a hint that may be
  // lost, or where the caller syncs a whole tree once afterwards: a sync for each of many
  // small files costs more than the work itself.
  bool sync = true;
};

// Replaces the file `target` as a whole: `fill` writes the new content into a fresh
// temporary file beside it, which is then synced (see ReplaceOptions::sync), closed and
// renamed over target. The
// target is not examined: whatever is at its name (a link included) is replaced, never
// written through. On any failure the temporary file is removed, target stays as it was,
// and the result is false with errno telling why.
bool ReplaceFileAtomically(const std::string& target, const ReplaceOptions& options,
                           const std::function<bool(int fd)>& fill);

}  // namespace platform
