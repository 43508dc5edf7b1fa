#pragma once
// Whole-file reads and writes of the store and the file commands. Files are opened without
// blocking, so a FIFO or device in place of a file is refused instead of stalling the
// thread that works on it.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

// The whole regular file (links followed, below 2 GiB); false when it cannot be read whole.
bool ReadWholeFile(const std::string& path, std::string& content);

// What ReplaceFile does with a symbolic link at the path.
enum class AtLink {
  kReplaceTarget,  // the file the link names gets the new content (as a write through it would)
  kReplaceLink,    // the link itself is replaced by the new file
};

// Replaces the file at path as a whole: `fill` writes the new content into a fresh file
// beside it (".lumora-XXXXXX.tmp", the same length whatever the file's name), which is
// synced and renamed into place only when everything went well. So a full disk or any
// other failure leaves the old content as it was. The new file gets `mode` when given, else
// the permission bits of the file it replaces, else 0666 less the umask. False when nothing
// was replaced; a folder, FIFO or device at path is never replaced, nor is anything when
// a link's target cannot be resolved.
bool ReplaceFile(const std::string& path, AtLink at_link, std::optional<mode_t> mode,
                 const std::function<bool(int fd)>& fill);

// Replaces path's content with content (ReplaceFile, a link's target replaced, as a write
// through it); false when it could not.
bool WriteWholeFile(const std::string& path, const std::string& content);
