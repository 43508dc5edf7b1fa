#pragma once
// Folder trees: creating, removing, copying and searching them without following links.

#include <functional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace platform {

// mkdir -p: creates the folder and its missing parents with mode (less the umask). True
// only when a folder exists at path afterwards.
bool MakeFolders(const std::string& path, unsigned mode = 0777);

// Removes everything below path, then path itself; a link is removed, never followed (also
// when path ends with "/"). Entries that cannot be removed stay and the walk goes on. True
// when path is gone.
bool RemoveTree(const std::string& path);

// Removes everything below an open folder (opened O_RDONLY | O_DIRECTORY) as RemoveTree
// does, and closes it; the folder itself stays, for its parent to remove by name. For a
// folder checked through this very descriptor, which a name could no longer promise.
void RemoveFolderContents(UniqueFd folder);

// Reports one entry that could not be copied: its path and an errno value.
using CopyFailure = std::function<void(const std::string& path, int error)>;

// Copies every folder and regular file below src into dst (which must exist), replacing
// files; each file goes to a temporary name in dst first and is renamed into place, so dst
// never holds a half-copied file. Links, special files and the programs' own temporary
// files (IsOwnTemporaryName) are skipped. Failed entries, also sub-folders that cannot
// be made or read, go to on_failure and the walk goes on with the next entry; the result
// is false only when src itself cannot be read (then *walk_error holds the errno value).
bool CopyTree(const std::string& src, const std::string& dst, const CopyFailure& on_failure,
              int* walk_error);

// True when path equals base or lies below it, after both are resolved (a missing tail
// of path is taken lexically).
bool IsSameOrInside(const std::string& path, const std::string& base);

// Regular files below folder (no trailing "/" needed) whose name matches the fnmatch
// pattern: the folder's own, then each sub-folder's, names in byte order. The programs' own
// temporary files and folders are left out.
std::vector<std::string> FindFiles(const std::string& folder, const std::string& pattern);

}  // namespace platform
