#include "platform/temp_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_tree.h"

namespace platform {

std::string CreateUniqueFile(const std::string& folder, const std::string& prefix) {
  if (folder.empty()) return {};
  std::string name = folder;
  if (name.back() != '/') name += '/';
  name += prefix + "XXXXXX.tmp";
  int fd = mkostemps(name.data(), 4, O_CLOEXEC);
  if (fd < 0) return {};
  close(fd);
  return name;
}

bool EnsurePrivateFolder(const std::string& path) {
  if (path.empty()) return false;
  MakeFolders(path, 0700);
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 077) == 0;
}

}  // namespace platform
