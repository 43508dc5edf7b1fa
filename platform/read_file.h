#pragma once
// Reading a whole small file (also /proc files, whose size reads as 0) through a
// close-on-exec descriptor, and the target of a symbolic link.

#include <cstddef>
#include <optional>
#include <string>

namespace platform {

// The file's bytes; nothing when it cannot be opened or read, or holds more than max_size.
std::optional<std::string> ReadSmallFile(const std::string& path, std::size_t max_size = 1 << 20);

// The target of the link at path, however long; empty when path is not a readable link.
std::string ReadLinkTarget(const std::string& path);

}  // namespace platform
