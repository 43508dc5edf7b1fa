#pragma once
// Entries below an open folder, reached without following any link and without leaving
// the folder. For work in folders others may write to, where a link planted on the way
// would carry a rename or a removal elsewhere: every folder on the way is a real folder
// below the one the caller holds open.
//
// Threads: any; every call is independent. The descriptors returned belong to the caller.

#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace platform {

// How the way to an entry is walked.
enum class BeneathLookup {
  kKernel,      // one openat2 call (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS); folder by folder
                // when the kernel has no openat2 (ENOSYS)
  kStepByStep,  // folder by folder, each opened with O_NOFOLLOW from the one before
};

// Opens the folder `relative` below the open folder `folder_fd` (O_PATH | O_DIRECTORY,
// close-on-exec); the folder itself for an empty path. Components are separated by "/";
// empty and "." components are skipped. Invalid with errno set when the path is absolute
// or holds ".." (EXDEV), a component is missing (ENOENT), is no folder (ENOTDIR) or is a
// link (ELOOP).
UniqueFd OpenFolderBeneath(int folder_fd, std::string_view relative, BeneathLookup how = BeneathLookup::kKernel);

// An entry below an open folder: the folder that holds it, opened as OpenFolderBeneath
// opens it, and the entry's own name, for the *at calls (which act on a link at that name
// itself, never on its target).
struct EntryBeneath {
  UniqueFd folder;  // invalid when the way to the entry fails
  std::string name;
  int error = 0;    // OpenFolderBeneath's errno when the way fails; EINVAL for an empty path

  bool found_way() const { return folder.valid(); }
};
EntryBeneath LocateBeneath(int folder_fd, std::string_view relative, BeneathLookup how = BeneathLookup::kKernel);

}  // namespace platform
