/*
 * Checks names and paths that come from outside before they become files under a folder. Names and
 * relative paths are judged as text, with "\\" read as "/". Containment is judged on absolute
 * paths whose existing prefix has had its links resolved by realpath, so a link inside the folder
 * that points elsewhere counts as outside. JoinUnderFolder chains the text check, the join and the
 * containment check.
 */
#include "common/pathcheck/safe_path.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "common/text/utf8.h"

namespace {

bool IsPlainComponent(std::string_view name) { return !name.empty() && name != ".." && name != "."; }

// The path with the links of its longest existing prefix resolved and the rest appended
// as written; nothing when that prefix cannot be resolved.
std::optional<std::string> ResolveExistingPart(const std::string& path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::string existing = path;
  std::string tail;
  for (;;) {
    while (existing.size() > 1 && existing.back() == '/') existing.pop_back();
    struct stat status {};
    if (lstat(existing.c_str(), &status) == 0) {
      // A dangling link exists but resolves nowhere: its target cannot be judged.
      const std::unique_ptr<char, decltype(&std::free)> resolved(realpath(existing.c_str(), nullptr), &std::free);
      if (!resolved) return std::nullopt;
      std::string result = resolved.get();
      // Keeps the join from doubling the slash: for "/x" with nothing below the root existing, the
      // tail is "/x" and the root "/" is cleared, so the result is "/x".
      if (result == "/" && !tail.empty()) result.clear();
      return result + tail;
    }
    // ENOENT and ENOTDIR only mean this prefix is missing. Any other failure, such as no access or
    // a loop, gives nothing.
    if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
    const std::size_t slash = existing.rfind('/');
    // Moves the last component into the tail: for "/a/b/c" where only "/a" exists, the tail
    // becomes "/b/c" and existing becomes "/a".
    tail.insert(0, existing, slash, std::string::npos);
    existing.resize(slash == 0 ? 1 : slash);
  }
}

}  // namespace

std::string ToForwardSlashes(std::string_view path) {
  std::string result(path);
  std::replace(result.begin(), result.end(), '\\', '/');
  return result;
}

bool IsSafeName(std::string_view name) {
  return IsPlainComponent(name) && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
         IsValidUtf8(name);
}

bool IsSafeRelativePath(std::string_view path) {
  const std::string slashed = ToForwardSlashes(path);
  if (slashed.empty() || slashed.front() == '/' || slashed.find('\0') != std::string::npos || !IsValidUtf8(slashed))
    return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = slashed.find('/', start);
    // When no "/" follows, end is npos and substr takes the rest of the text.
    const std::string_view component = std::string_view(slashed).substr(start, end - start);
    // Rejects "a//b", a trailing "/" and any ".." component, so as text the path cannot climb
    // above its start.
    if (component.empty() || component == "..") return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

bool StaysUnderFolder(const std::string& folder, const std::string& path) {
  return FolderBoundary(folder).Contains(path);
}

FolderBoundary::FolderBoundary(const std::string& folder) : resolved_(ResolveExistingPart(folder)) {}

bool FolderBoundary::Contains(const std::string& path) const {
  if (!resolved_) return false;
  const std::string& base = *resolved_;
  const std::optional<std::string> target = ResolveExistingPart(path);
  if (!target) return false;
  if (base == "/" || *target == base) return true;
  // A prefix match is not enough: base "/home/u" must not contain "/home/user", so the next
  // character must be "/".
  return target->size() > base.size() && target->compare(0, base.size(), base) == 0 && (*target)[base.size()] == '/';
}

std::optional<std::string> JoinUnderFolder(const std::string& folder, std::string_view relative) {
  if (folder.empty() || !IsSafeRelativePath(relative)) return std::nullopt;
  std::string joined = folder;
  if (joined.back() != '/') joined += '/';
  joined += ToForwardSlashes(relative);
  // The text check cannot see links, so the joined path is judged again with its existing part
  // resolved.
  if (!StaysUnderFolder(folder, joined)) return std::nullopt;
  return joined;
}
