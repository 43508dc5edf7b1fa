#pragma once
// Moving and copying files without ever replacing a folder or writing through a link.

#include <string>

namespace platform {

// Moves src to dst. A free dst is taken by an atomic no-replace rename; onto an existing
// folder a folder's content is merged (files replace files, folders merge); a file
// replaces a file; a file and a folder never replace each other. Across file systems each
// entry is copied, synced and then removed. False when any entry stayed behind or dst lies
// inside src.
bool MovePath(const std::string& src, const std::string& dst);

// Copies the bytes of the open file `from` (from its offset to its end) to the open file
// `to`, by the kernel's copy where it can; false on a read or write error.
bool CopyFileBytes(int from, int to);

// Copies a regular file (src is not followed when it is a link) to dst through a
// temporary file beside dst that is synced and renamed into place, keeping the mode bits
// and modification time. A dst that is a link is replaced, never written through.
// Sets *error to an errno value on failure when error is given.
bool CopyRegularFile(const std::string& src, const std::string& dst, int* error = nullptr);

}  // namespace platform
