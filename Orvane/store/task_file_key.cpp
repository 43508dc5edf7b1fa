/*
 * Reads the task-key suffix from the app's init.ini, keeps it only when it is exactly four
 * printable ASCII characters, and appends it to the application id cut at its first NUL.
 */
#include "Orvane/store/task_file_key.h"

#include <algorithm>
#include <string_view>

#include "common/settings/ini_file.h"
#include "common/settings/settings.h"

namespace {

constexpr bool IsPrintableAscii(char c) { return c >= 0x20 && c <= 0x7e; }

constexpr bool IsValidSuffix(std::string_view suffix) {
  return suffix.size() == 4 && std::all_of(suffix.begin(), suffix.end(), IsPrintableAscii);
}

static_assert(IsValidSuffix(kDefaultTaskKeySuffix), "the default is a suffix the setting could give");

}  // namespace

std::string ReadTaskKeySuffix(const std::string& app_folder) {
  std::string suffix =
      ReadIniString(InitIniPath(app_folder), "misc", "task_key_suffix", kDefaultTaskKeySuffix, kIniNoLimit);
  // A value of three characters, or of four that include a tab, falls back to the default.
  return IsValidSuffix(suffix) ? suffix : kDefaultTaskKeySuffix;
}

// Without a NUL, find gives npos and substr keeps the whole id.
std::string TaskFileKey(const std::string& appID, const std::string& suffix) {
  // Concatenated, never used as a format: the suffix may hold "%".
  return appID.substr(0, appID.find('\0')) + suffix;
}
