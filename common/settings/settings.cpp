#include "common/settings/settings.h"

#include <mutex>
#include <string_view>

#include "common/misctools/misctools.h"
#include "common/settings/ini_file.h"
#include "common/text/textcodec.h"
#include "common/text/utf8.h"

namespace {

constexpr char kSection[] = "misc";
constexpr std::size_t kAliasBuffer = 32;
constexpr std::size_t kUploadMethodBuffer = 32;
constexpr std::size_t kChannelBuffer = 64;

// The alias and the channel: each starts out as its default and is replaced by what
// its reader finds in "init.ini".
std::mutex globals_mutex;
std::string alias_setting = "lumoraaipf";
std::string channel_setting = "lumoradeveloper";

std::string CurrentAlias() {
  std::lock_guard lock(globals_mutex);
  return alias_setting;
}

// The alias names a folder, so it must be one plain path component.
bool IsSafeFolderName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos && IsValidUtf8(name);
}

// Reads `key` with the global's current content as default and stores the result in it.
std::string ReadIntoGlobal(const std::string& app_folder, const char* key, std::size_t buffer,
                           std::string& global, bool (*accept)(std::string_view)) {
  std::lock_guard lock(globals_mutex);
  std::string value = ReadIniString(InitIniPath(app_folder), kSection, key, global, buffer);
  if (accept == nullptr || accept(value)) global = std::move(value);
  return global;
}

}  // namespace

std::string InitIniPath(const std::string& app_folder) {
  if (!app_folder.empty() && app_folder.back() == '/') return app_folder + "init.ini";
  return app_folder + "/init.ini";
}

std::string ReadAliasSetting() { return ReadAliasSetting(GetAppDirectory()); }

std::string ReadAliasSetting(const std::string& app_folder) {
  return ReadIntoGlobal(app_folder, "alias", kAliasBuffer, alias_setting, IsSafeFolderName);
}

std::string ReadUploadMethodSetting() { return ReadUploadMethodSetting(GetAppDirectory()); }

std::string ReadUploadMethodSetting(const std::string& app_folder) {
  return ReadIniString(InitIniPath(app_folder), kSection, "upload_method", "default", kUploadMethodBuffer);
}

std::string ReadChannelSetting() { return ReadChannelSetting(GetAppDirectory()); }

std::string ReadChannelSetting(const std::string& app_folder) {
  return ReadIntoGlobal(app_folder, "channel", kChannelBuffer, channel_setting, nullptr);
}

std::string GetGlobalIniPath(const std::string& folder) {
  return FormatString("%s/%s/%s", folder.c_str(), CurrentAlias().c_str(), "global.ini");
}

std::string ReadProjectPathSetting() {
  const std::string local_app_data = GetLocalAppDataDirectory();
  if (local_app_data.empty()) return {};
  // A folder that cannot be made only means the read below gives the default.
  CreateDirectoryTree(FormatString("%s/%s/", local_app_data.c_str(), CurrentAlias().c_str()));
  return ReadIniString(GetGlobalIniPath(local_app_data), kSection, "project_path", "", kIniNoLimit);
}

bool WriteProjectPathSetting(const std::string& value) {
  const std::string local_app_data = GetLocalAppDataDirectory();
  if (local_app_data.empty()) return false;
  return WriteIniString(GetGlobalIniPath(local_app_data), kSection, "project_path", value);
}
