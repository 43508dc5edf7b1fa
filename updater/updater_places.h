#pragma once
// Where the updater finds things: its own folder inside the install folder, the process
// that started it, the main program's name, its settings file and the temporary folder.
// The updater takes them once at start; tests make their own. Plain values, any thread.

#include <sys/types.h>

#include <string>

struct UpdaterPlaces {
  std::string updaterFolder;    // the updater's own folder ("<install>/update/"), ending with "/"
  pid_t parent = 0;             // the process that started the updater
  std::string mainProgramName;  // executable name of the main program in the install folder
  std::string settingsFile;     // the updater's "global.ini"
  std::string tempFolder;       // the user's temporary folder, ending with "/"

  // The install folder: the updater's folder followed by "..".
  std::string InstallFolder() const { return updaterFolder + ".."; }

  // The places of this process: its executable's folder, its parent, "LumoraAiDev", the
  // settings file below and the private temporary folder.
  static UpdaterPlaces ForThisProcess();
};

// "<local application-data folder>torlane_vxm/global.ini", section "misc": "lang" and
// "checkver". The updater's own settings; the main program never touches them.
std::string UpdaterSettingsPath();

// The language folder name: "lang" of the settings file, at most 31 characters; "zh_CN"
// when the file or the key is missing.
std::string GetLanguageSetting(const std::string& settings_file = UpdaterSettingsPath());
