/*
 * Builds a scheme URL from a path, percent-encoding only the characters tested below.
 */
#include "Orvane/router/client_info.h"

std::string SchemeUrlForPath(const std::string& scheme, const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = scheme + "://";
  for (const char c : path) {
    if (c == '%' || c == '#' || c == '?' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      url += '%';
      // The high nibble comes first, then the low one: a space (0x20) becomes "%20".
      url += kHex[static_cast<unsigned char>(c) >> 4];
      url += kHex[static_cast<unsigned char>(c) & 0xF];
    } else {
      url += c;
    }
  }
  return url;
}
