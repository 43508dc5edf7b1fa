#pragma once
// What 7-Zip may be given to read: regular files and folders of them. 7-Zip follows links
// and reads whatever it opens to its end, so a FIFO, a device or a socket would hold the
// packing worker for good (it ignores SIGTERM). What a folder holds is sorted out by
// PackingTree.
//
// Threads: any; no state.

#include <string>

enum class PackableKind {
  kFile,        // a regular file
  kFolder,      // a folder
  kOther,       // a special file, a link to nothing or round a loop: never given to 7-Zip
  kUnexamined,  // cannot be examined (missing, a name too long, no permission): never
                // left out quietly, 7-Zip or the caller reports it
};

// What path names, links followed.
PackableKind KindOf(const std::string& path);
