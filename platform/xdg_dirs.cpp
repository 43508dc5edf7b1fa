/*
 * Works out the user's home folder, XDG configuration and cache homes, and documents folder from
 * the environment, the password database and user-dirs.dirs. HomeFolder is the base for the rest.
 * BaseDir falls back to it when an XDG variable is unset or relative. DocumentsFolder passes it to
 * ParseDocumentsDir to expand "$HOME" and uses it for the "/Documents" fallback. Each result is
 * either empty or absolute without trailing slashes; a home of "/" stays "/".
 */
#include "platform/xdg_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <vector>

#include "platform/read_file.h"

namespace platform {
namespace {

// A value that does not begin with "/" counts as unset, so relative XDG_* or HOME values are never
// used.
std::string AbsoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return {};
  return value;
}

// At least one byte is kept, so "///" becomes "/" while "/home/a//" becomes "/home/a".
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string PasswordHome() {
  // sysconf gives -1 when the size is indeterminate; 16384 bytes then holds the entry's strings.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  // A failed lookup, a missing entry or a relative pw_dir gives empty; pw_dir points into buffer,
  // so it is copied into the returned string before buffer goes away.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr ||
      entry.pw_dir == nullptr || entry.pw_dir[0] != '/')
    return {};
  return entry.pw_dir;
}

std::string BaseDir(const char* variable, const char* home_default) {
  std::string value = AbsoluteEnv(variable);
  if (!value.empty()) return WithoutTrailingSlashes(value);
  std::string home = HomeFolder();
  if (home.empty()) return {};
  // A home of "/" would give "//.config", so it is dropped first: home "/home/a" gives
  // "/home/a/.config", home "/" gives "/.config".
  return (home == "/" ? "" : home) + home_default;
}

// A double-quoted shell word as xdg-user-dirs writes it: backslash escapes the next byte.
bool UnquoteShellWord(std::string_view text, std::string& out) {
  if (text.size() < 2 || text.front() != '"') return false;
  out.clear();
  for (size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    // Only spaces or tabs may follow the closing quote: "\"$HOME/Docs\"  " yields $HOME/Docs,
    // while trailing text or a missing closing quote returns false.
    if (c == '"') return text.find_first_not_of(" \t", i + 1) == std::string_view::npos;
    // An escaped quote becomes a plain byte and does not end the word.
    if (c == '\\' && i + 1 < text.size()) c = text[++i];
    out.push_back(c);
  }
  return false;
}

}  // namespace

std::string HomeFolder() {
  std::string home = AbsoluteEnv("HOME");
  if (home.empty()) home = PasswordHome();
  return home.empty() ? home : WithoutTrailingSlashes(home);
}

std::string ConfigHome() { return BaseDir("XDG_CONFIG_HOME", "/.config"); }

std::string CacheHome() { return BaseDir("XDG_CACHE_HOME", "/.cache"); }

std::string ParseDocumentsDir(const std::string& user_dirs_text, const std::string& home) {
  std::istringstream lines(user_dirs_text);
  std::string line;
  std::string result;
  while (std::getline(lines, line)) {
    size_t start = line.find_first_not_of(" \t");
    // Leading spaces and tabs are allowed before the key; blank and "#" lines are skipped.
    if (start == std::string::npos || line[start] == '#') continue;
    constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=";
    if (line.compare(start, kKey.size(), kKey) != 0) continue;
    std::string value;
    if (!UnquoteShellWord(std::string_view(line).substr(start + kKey.size()), value)) continue;
    constexpr std::string_view kHome = "$HOME";
    // "$HOME" expands only as the whole value or before "/": with home "/home/a", "$HOME/Docs"
    // gives "/home/a/Docs", while "$HOMEX" fails the absolute check and is skipped.
    if (value.compare(0, kHome.size(), kHome) == 0 &&
        (value.size() == kHome.size() || value[kHome.size()] == '/')) {
      // Without a known home this line cannot be expanded, so any earlier result stands.
      if (home.empty()) continue;
      value = home + value.substr(kHome.size());
    } else if (value.empty() || value[0] != '/') {
      continue;  // only "$HOME/..." and absolute paths are valid
    }
    result = WithoutTrailingSlashes(value);  // the last valid line wins, as in the shell
  }
  return result;
}

std::string DocumentsFolder() {
  std::string home = HomeFolder();
  std::string config = ConfigHome();
  if (!config.empty()) {
    // The read is limited to 64 KiB; when it yields no content, the "/Documents" fallback is used.
    if (const FileContent text = ReadRegularFile(config + "/user-dirs.dirs", 64 * 1024)) {
      std::string documents = ParseDocumentsDir(text.bytes, home);
      if (!documents.empty()) return documents;
    }
  }
  if (home.empty()) return {};
  return (home == "/" ? "" : home) + "/Documents";
}

}  // namespace platform
