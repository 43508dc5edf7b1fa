#pragma once
// Reading a whole small file (also /proc files, whose size reads as 0) through a
// close-on-exec descriptor.

#include <cstddef>
#include <optional>
#include <string>

namespace platform {

// The file's bytes; nothing when it cannot be opened or read, or holds more than max_size.
std::optional<std::string> ReadSmallFile(const std::string& path, std::size_t max_size = 1 << 20);

}  // namespace platform
