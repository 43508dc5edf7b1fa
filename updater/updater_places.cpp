/*
 * Gathers the updater's folders, parent process and settings path for this run, and reads its
 * language from its own ini file, falling back to a default when no settings path exists.
 */
#include "updater/updater_places.h"

#include <unistd.h>

#include "common/misctools/misctools.h"
#include "common/settings/ini_file.h"

namespace {

constexpr char kSettingsFolder[] = "torlane_vxm";
constexpr char kSettingsFile[] = "global.ini";
constexpr char kDefaultLanguage[] = "zh_CN";
constexpr std::size_t kLanguageBufferChars = 32;

}  // namespace

UpdaterPlaces UpdaterPlaces::ForThisProcess() {
  UpdaterPlaces places;
  places.updaterFolder = GetAppDirectory();
  // getppid returns the process that launched the updater.
  places.parent = getppid();
  places.mainProgramName = kMainProgramName;
  places.settingsFile = UpdaterSettingsPath();
  places.tempFolder = GetTempDirectory();
  return places;
}

std::string UpdaterSettingsPath() {
  const std::string app_data = GetLocalAppDataDirectory();
  // An empty path here makes GetLanguageSetting return the default without reading any file.
  if (app_data.empty()) return {};
  return app_data + kSettingsFolder + "/" + kSettingsFile;
}

std::string GetLanguageSetting(const std::string& settings_file) {
  if (settings_file.empty()) return kDefaultLanguage;
  return ReadIniString(settings_file, "misc", "lang", kDefaultLanguage, kLanguageBufferChars);
}
