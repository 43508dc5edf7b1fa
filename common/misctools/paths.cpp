// Taking paths apart, and creating, copying, moving and removing folder trees.

#include <iostream>
#include <system_error>

#include "common/misctools/misctools.h"
#include "common/text/log_text.h"
#include "platform/file_move.h"
#include "platform/file_tree.h"
#include "platform/temp_file.h"

namespace {

// Both slash kinds count, so paths written with "\\" split the same way as "/" ones.
bool IsSeparator(char c) { return c == '/' || c == '\\'; }

std::string ErrorText(int error) { return std::generic_category().message(error); }

}  // namespace

bool CreateDirectoryTree(const std::string& path) { return platform::MakeFolders(path); }

// Scans back from the last character and keeps the trailing separator: "/usr/lib" gives "/usr/"
// and "a\\b" gives "a\\". On false, out is left untouched.
bool GetParentDirectory(const std::string& path, std::string& out) {
  if (path.size() < 2) return false;
  // The first character is never taken: "/x" has no parent here.
  for (size_t i = path.size() - 1; i >= 1; --i) {
    if (IsSeparator(path[i])) {
      out = path.substr(0, i + 1);
      return true;
    }
  }
  return false;
}

bool GetFileNameFromPath(const std::string& path, std::string& out) {
  if (path.empty()) return false;
  const size_t separator = path.find_last_of("/\\");
  if (separator == std::string::npos) {
    out = path;
    return true;
  }
  // A path ending in a separator, such as "dir/", names no file and gives false. A path without
  // any separator is returned whole.
  if (separator + 1 == path.size()) return false;
  out = path.substr(separator + 1);
  return true;
}

bool DeleteDirectoryTree(const std::string& folder) { return platform::RemoveTree(folder); }

bool CopyFolder(const std::string& src, const std::string& dst) {
  // Copying a folder into itself would copy its own copies without end.
  if (platform::IsSameOrInside(dst, src)) {
    std::cerr << "复制文件夹失败: " << ErrorText(EINVAL) << std::endl;
    return false;
  }
  if (!platform::MakeFolders(dst)) {
    std::cerr << "复制文件夹失败: " << ErrorText(errno) << std::endl;
    return false;
  }
  // Filled in by CopyTree with the error code that is printed when the walk fails.
  int walk_error = 0;
  auto report = [](const std::string& path, int error) {
    std::cerr << "处理文件失败: " << PathForLog(path) << " 错误: " << ErrorText(error) << std::endl;
  };
  if (!platform::CopyTree(src, dst, report, &walk_error)) {
    std::cerr << "复制文件夹失败: " << ErrorText(walk_error) << std::endl;
    return false;
  }
  return true;
}

std::vector<std::string> ListFilesRecursive(const std::string& folder, const std::string& pattern) {
  if (folder.empty()) return {};
  // Exactly one trailing separator is added when the folder has none: "logs" becomes "logs/" and
  // "logs\\" stays as it is. An empty folder gives an empty list instead of a search of "/".
  return platform::FindFiles(IsSeparator(folder.back()) ? folder : folder + "/", pattern);
}

bool ShellFileOperation(const std::string& src, const std::string& dst) {
  std::string target = dst;
  // Only one trailing separator is removed: "out/" becomes "out" and "out//" becomes "out/".
  if (!target.empty() && IsSeparator(target.back())) target.pop_back();
  return platform::MovePath(src, target);
}

std::string CreateUniqueTempFile(const std::string& folder, const std::string& prefix) {
  return platform::CreateUniqueFile(folder, prefix);
}
