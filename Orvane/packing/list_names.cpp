/*
 * Checks single characters for the two name tests, and rebuilds a path component by component,
 * dropping only "." components.
 */
#include "Orvane/packing/list_names.h"

#include "common/pathcheck/safe_path.h"

namespace {

// Bytes from 0x80 up pass, so UTF-8 names are not taken for control characters.
bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }
bool IsBlankOrQuote(char c) { return c == ' ' || c == '"'; }

bool HasControlCharacter(const std::string& text) {
  for (const char c : text) {
    if (IsControl(c)) return true;
  }
  return false;
}

}  // namespace

bool FitsOnAListLine(const std::string& path) {
  if (path.empty()) return true;
  return !HasControlCharacter(path) && !IsBlankOrQuote(path.front()) && !IsBlankOrQuote(path.back());
}

bool IsUsableCopyName(const std::string& name) {
  return IsSafeName(name) && !HasControlCharacter(name) && name.find('"') == std::string::npos &&
         name.front() != '-' && name.front() != '@';
}

std::string WithoutDotComponents(const std::string& path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::string result(absolute ? 1 : 0, '/');
  std::size_t start = absolute ? 1 : 0;
  bool first = true;
  // The <= also visits the piece after a final "/": "a/" keeps its empty last component and stays
  // "a/", and "a//b" is unchanged.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string component = path.substr(start, end - start);
    if (component != ".") {
      if (!first) result += '/';
      result += component;
      first = false;
    }
    start = end + 1;
  }
  return result;
}
