#pragma once
// Uniquely named temporary files.

#include <string>

namespace platform {

// Creates "<folder>/<prefix>XXXXXX.tmp" (mode 0600, empty, closed) with a fresh random
// part and returns its path; empty on failure. folder may end with "/".
std::string CreateUniqueFile(const std::string& folder, const std::string& prefix);

// Creates the folder (and missing parents) with mode 0700 when missing, then checks with
// lstat that it is a real folder owned by this user with no group or other permissions.
bool EnsurePrivateFolder(const std::string& path);

}  // namespace platform
