#pragma once
// Reader and writer of ini files with the private-profile rules the settings files
// were written with: UTF-8 (a UTF-8 byte-order mark is skipped; UTF-16 with a
// byte-order mark is converted), sections and keys matched ASCII case-insensitively,
// blanks around keys and values trimmed, one pair of matching quotes around a value
// removed. The first matching section and, inside it, the first matching key count.

#include <cstddef>
#include <string>

// Pass as buffer_chars to read a value without any length limit.
inline constexpr std::size_t kIniNoLimit = static_cast<std::size_t>(-1);

// The value of `key` in `section`, or `default_value` when the file, the section or
// the key is missing ("key=" gives the empty text). Either is cut to buffer_chars - 1
// UTF-16 units at a code-point boundary (buffer_chars 0 gives the empty text).
std::string ReadIniString(const std::string& path, const std::string& section, const std::string& key,
                          const std::string& default_value, std::size_t buffer_chars);

// Sets `key` in `section` to `value`. Every other line of the file stays byte for
// byte; a missing file or section is created, a missing folder is not. The new
// content goes to a temporary file in the same folder that then replaces the file.
// False when the file could not be written, or when the section, key or value holds
// a line break or NUL (or the section or key is empty).
bool WriteIniString(const std::string& path, const std::string& section, const std::string& key,
                    const std::string& value);
