#include "Orvane/packing/packable_files.h"

#include <sys/stat.h>

PackableKind KindOf(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return PackableKind::kOther;
  if (S_ISREG(status.st_mode)) return PackableKind::kFile;
  return S_ISDIR(status.st_mode) ? PackableKind::kFolder : PackableKind::kOther;
}
