/*
 * Escapes the control bytes of a path one byte at a time for log lines.
 */
#include "common/text/log_text.h"

std::string PathForLog(std::string_view path) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string shown;
  shown.reserve(path.size());
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      // Two hex digits, high nibble first: byte 0x1B becomes "%1B".
      shown += {'%', kDigits[byte >> 4], kDigits[byte & 0x0f]};
    } else {
      shown += c;
    }
  }
  return shown;
}
