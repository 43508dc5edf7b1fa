// The version text each of our executables carries in an ELF section of its own.

#include <climits>

#include "common/misctools/misctools.h"
#include "platform/elf_section.h"

namespace {

constexpr char kVersionSection[] = ".lumora_version";
constexpr size_t kMaxVersionSize = 4096;

}  // namespace

std::string GetProductVersionString(const std::string& path) {
  std::optional<std::string> section = platform::ReadElfSection(path, kVersionSection, kMaxVersionSize);
  if (!section) return {};
  std::string text = section->substr(0, section->find('\0'));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                           text.back() == '\t'))
    text.pop_back();
  return text;
}

int GetProductVersionNumber(const std::string& path) {
  std::string digits;
  for (char c : GetProductVersionString(path))
    if (c != '.') digits.push_back(c);
  // Leading decimal digits, as the C library's integer conversion reads them, but
  // independent of the locale and capped instead of overflowing.
  size_t i = 0;
  while (i < digits.size() && (digits[i] == ' ' || (digits[i] >= '\t' && digits[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < digits.size() && (digits[i] == '+' || digits[i] == '-')) negative = digits[i++] == '-';
  long long value = 0;
  for (; i < digits.size() && digits[i] >= '0' && digits[i] <= '9'; ++i) {
    value = value * 10 + (digits[i] - '0');
    if (value > INT_MAX) return negative ? INT_MIN : INT_MAX;
  }
  return static_cast<int>(negative ? -value : value);
}
