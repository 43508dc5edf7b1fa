#pragma once
// Reading one named section of an ELF file (32 or 64 bits, this machine's byte order),
// with every offset and size checked against the file.

#include <cstddef>
#include <optional>
#include <string>

namespace platform {

// The bytes of the first section called name; nothing when the file is not a readable
// ELF file, has no such section, or the section is bigger than max_size.
std::optional<std::string> ReadElfSection(const std::string& path, const std::string& name,
                                          std::size_t max_size = 64 * 1024);

}  // namespace platform
