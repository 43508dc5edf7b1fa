#pragma once
// The one checker for names that arrive from outside (the page, a device, an archive, a
// server) and become paths. Outside input may use "\\" as a separator; it is turned into
// "/" first. A single name (an application id, a version, a file name) must be one plain
// component; a relative path may have sub-folders but may never climb out; and once
// joined to its folder the path, with the links of its existing part resolved, must
// still lie inside that folder.

#include <optional>
#include <string>
#include <string_view>

// Every "\\" turned into "/".
std::string ToForwardSlashes(std::string_view path);

// One non-empty component: not "." or "..", no "/" or "\\", no NUL, valid UTF-8.
bool IsSafeName(std::string_view name);

// After "\\" -> "/": non-empty, not absolute, no empty component (so no "//" and no
// trailing "/"), no ".." component, no NUL, valid UTF-8. "." components are harmless.
bool IsSafeRelativePath(std::string_view path);

// True when path (absolute) lies in folder (absolute) or is the folder itself, judged on
// both with the links of their existing parts resolved; the missing tail of each counts as
// written. False when an existing part cannot be resolved (a dangling link, a loop, no
// access), because its target cannot be judged.
bool StaysUnderFolder(const std::string& folder, const std::string& path);

// StaysUnderFolder for many paths of one folder: the folder is resolved once, when the
// boundary is made, and each path is judged against that.
class FolderBoundary {
 public:
  explicit FolderBoundary(const std::string& folder);
  // StaysUnderFolder(folder, path), with the folder as it was resolved.
  bool Contains(const std::string& path) const;

 private:
  std::optional<std::string> resolved_;  // nothing when the folder could not be resolved
};

// folder + "/" + the relative path (its "\\" turned into "/") when IsSafeRelativePath holds
// and the result StaysUnderFolder; otherwise nothing. The folder may end with "/".
std::optional<std::string> JoinUnderFolder(const std::string& folder, std::string_view relative);
