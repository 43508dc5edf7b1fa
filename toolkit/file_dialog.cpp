/*
 * Turns one filter's ";"-separated patterns into fnmatch patterns whose letters match either case.
 * CaseBlindPatterns splits the text, trims each piece and skips empty ones, then CaseBlindPattern
 * rewrites each remaining pattern one character at a time.
 */
#include "toolkit/file_dialog.h"

namespace ui {
namespace {

// Only spaces and tabs are dropped; a piece made only of blanks becomes empty.
std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string CaseBlindPattern(const std::string& pattern) {
  // "*.*" is every file, also one without a dot in its name.
  if (pattern == "*.*") return "*";
  std::string glob;
  for (char c : pattern) {
    const bool lower = c >= 'a' && c <= 'z';
    const bool upper = c >= 'A' && c <= 'Z';
    if (lower || upper) {
      // For example, 'K' and 'k' both become "[kK]".
      const char small = static_cast<char>(lower ? c : c - 'A' + 'a');
      glob += {'[', small, static_cast<char>(small - 'a' + 'A'), ']'};
    } else if (c == '[') {
      glob += "[[]";  // a bracket is an ordinary character in the page's patterns
    } else if (c == '\\') {
      // A backslash is doubled so that fnmatch matches it literally rather than as an escape.
      glob += "\\\\";
    } else {
      glob += c;
    }
  }
  return glob;
}

}  // namespace

std::vector<std::string> CaseBlindPatterns(const std::string& patterns) {
  std::vector<std::string> globs;
  std::size_t start = 0;
  // Using <= also handles the piece after the last ';'. For "a;", the pieces are "a" and ""; an
  // empty text gives one empty piece, which is skipped, so no patterns are returned.
  while (start <= patterns.size()) {
    std::size_t end = patterns.find(';', start);
    if (end == std::string::npos) end = patterns.size();
    const std::string pattern = Trimmed(patterns.substr(start, end - start));
    if (!pattern.empty()) globs.push_back(CaseBlindPattern(pattern));
    start = end + 1;
  }
  return globs;
}

}  // namespace ui
