#pragma once
// The update description the main program hands over (a small JSON file), as the dialog
// reads it: the required texts "AppName", "AppVersionCode", "AppUrl", "AppSize" and
// "UpdateContent"; then "UpdateType" (an integer; absent or null means 2); then the
// optional texts "domain", "progress_name" and "UpdateFileType" (default "zip"). Reading
// stops at the first key that is missing or of the wrong type; `reached` says how far it
// got, because the dialog applies what was read up to there. Pure functions, any thread.

#include <cstdint>
#include <string>
#include <string_view>

struct UpdateDescription {
  enum class Reached {
    kNothing,  // not JSON, or a required key or "UpdateType" missing or of the wrong type
    kPage,     // enough to choose the page; an optional key was of the wrong type
    kAll,      // everything read
  };
  Reached reached = Reached::kNothing;

  std::string appVersionCode;
  std::string appUrl;
  std::string appSize;
  std::string updateContent;  // empty when it is not valid UTF-8
  std::int32_t updateType = 2;
  std::string progressName;
  std::string updateFileType = "zip";
};

UpdateDescription ParseUpdateDescription(std::string_view text);

// The description file's text: its bytes up to the first zero byte. Empty when it cannot
// be read, or when it is not a regular file of this user that no one else may write, or
// when it is larger than 1 MiB.
std::string ReadDescriptionFile(const std::string& path);
