#pragma once
// What 7-Zip may be given to read: regular files and folders of them. 7-Zip follows links
// and reads whatever it opens to its end, so a FIFO, a device or a socket, named directly
// or met inside a folder, would hold the packing worker for good (it ignores SIGTERM).
//
// Threads: any; no state.

#include <string>
#include <vector>

enum class PackableKind {
  kFile,    // a regular file
  kFolder,  // a folder; see UnpackableBelow
  kOther,   // missing, a special file, a dangling link: never given to 7-Zip
};

// What path names, links followed.
PackableKind KindOf(const std::string& path);

// Everything below folder that 7-Zip would meet and must not read: walks the folder as
// 7-Zip does (links followed, a folder met again below itself is not entered twice) and
// returns the paths 7-Zip would store for entries that are neither regular files nor
// folders, "<stored_prefix>/<path below folder>", each logged as left out.
std::vector<std::string> UnpackableBelow(const std::string& folder, const std::string& stored_prefix);
