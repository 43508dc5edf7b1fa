#pragma once
// MD5 of bytes in memory as 32 lower-case hex digits. Any thread.

#include <cstddef>
#include <string>

namespace upload {

std::string Md5Hex(const char* data, std::size_t size);
inline std::string Md5Hex(const std::string& bytes) { return Md5Hex(bytes.data(), bytes.size()); }

}  // namespace upload
