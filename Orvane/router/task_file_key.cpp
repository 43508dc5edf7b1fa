/*
 * Builds the key for an application's task files: the application id, cut at its first NUL,
 * followed by a four-character suffix read from the "task_key_suffix" setting in the "misc"
 * section of init.ini. The default suffix replaces any value that is not exactly four printable
 * ASCII characters, and the eJSRouteCmd member applies the router's stored suffix.
 */
#include "Orvane/router/task_file_key.h"

#include <algorithm>

#include "Orvane/router/eJSRouteCmd.h"
#include "common/settings/ini_file.h"
#include "common/text/textcodec.h"

namespace {

// sizeof counts the terminating NUL, so 5 means four characters, the length IsValidSuffix demands.
static_assert(sizeof kDefaultTaskKeySuffix == 5, "the suffix has four characters");

bool IsValidSuffix(const std::string& suffix) {
  // Only printable ASCII 0x20..0x7e passes: "ab c" is kept, while a tab or a three-character value
  // falls back to the default.
  return suffix.size() == 4 &&
         std::all_of(suffix.begin(), suffix.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

}  // namespace

std::string ReadTaskKeySuffix(const std::string& app_folder) {
  const std::string init_ini = FormatWString("%s/init.ini", app_folder.c_str());
  std::string suffix = ReadIniString(init_ini, "misc", "task_key_suffix", kDefaultTaskKeySuffix, kIniNoLimit);
  return IsValidSuffix(suffix) ? suffix : kDefaultTaskKeySuffix;
}

// Everything from the first NUL on is dropped: the id "app\0x" yields "app" followed by the
// suffix.
std::string TaskFileKey(const std::string& appID, const std::string& suffix) {
  // Concatenated, never used as a format: the suffix may hold "%".
  return appID.substr(0, appID.find('\0')) + suffix;
}

std::string eJSRouteCmd::TaskFileKey(const std::string& appID) const {
  return ::TaskFileKey(appID, task_key_suffix_);
}
