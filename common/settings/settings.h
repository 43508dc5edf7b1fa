#pragma once
// The program's two settings files, both with the single section "misc":
// "init.ini" beside the executable (read only: alias, upload method, channel) and
// "global.ini" in the per-user folder named by the alias (the data root).
// Nothing is cached apart from the alias and the channel, so every call reads the
// file again. Failures fall back silently to the defaults.
//
// The overloads taking `app_folder` read "init.ini" from that folder (with its
// trailing "/") instead of the executable's folder.

#include <string>

// "init.ini" in app_folder; the one "/" between them is added only when the folder does
// not end with it already.
std::string InitIniPath(const std::string& app_folder);

// Reads "alias" (at most 31 characters) into the process-wide alias, which starts
// out as "lumoraaipf" and is also the default, and returns a copy. A value that is
// empty or not one safe path component counts as missing.
std::string ReadAliasSetting();
std::string ReadAliasSetting(const std::string& app_folder);

// "upload_method" (at most 31 characters), default "default".
std::string ReadUploadMethodSetting();
std::string ReadUploadMethodSetting(const std::string& app_folder);

// Reads "channel" (at most 63 characters) into the process-wide channel, which
// starts out as "lumoradeveloper" and is also the default, and returns a copy.
std::string ReadChannelSetting();
std::string ReadChannelSetting(const std::string& app_folder);

// "<folder>/<alias>/global.ini" with the current alias; empty when formatting fails.
std::string GetGlobalIniPath(const std::string& folder);

// Creates the per-user folder (LocalAppData + alias) when missing, then reads
// "project_path" from its "global.ini" (no length limit), default empty.
std::string ReadProjectPathSetting();

// Writes "project_path" into "global.ini"; the file and section are created when
// missing, the folder is not (ReadProjectPathSetting creates it). False on failure.
bool WriteProjectPathSetting(const std::string& value);
