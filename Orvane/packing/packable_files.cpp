/*
 * Sorts a path into the PackableKind of what it names, links followed.
 */
#include "Orvane/packing/packable_files.h"

#include <sys/stat.h>

#include <cerrno>

PackableKind KindOf(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    // When stat fails only because a link leads nowhere or loops, lstat still finds the link
    // itself.
    const bool broken_link = (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) &&
                             lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
    return broken_link ? PackableKind::kOther : PackableKind::kUnexamined;
  }
  if (S_ISREG(status.st_mode)) return PackableKind::kFile;
  return S_ISDIR(status.st_mode) ? PackableKind::kFolder : PackableKind::kOther;
}
