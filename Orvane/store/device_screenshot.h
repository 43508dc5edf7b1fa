#pragma once
// Device screenshots stored as image files under the data folder. Any thread; the router
// calls it on the device control thread.

#include <string>

// What became of a screenshot.
enum class ScreenshotStore {
  kStored,       // the whole file is in place
  kNotStored,    // no image, or no place for it: nothing was written
  kWriteFailed,  // its place was there, but the file could not be written (a full disk)
};

// Writes the image whose Base64 text is `img` to <data_folder>/<appID>/<version>/<localPath>
// ("\\" in localPath counts as "/"). The image is written to a temporary file beside it and
// renamed over the old one (platform::ReplaceFileAtomically), so a write that fails leaves
// the previous screenshot whole; a replaced screenshot keeps its permission bits.
//
// Not stored: when appID or version is not a single name, when localPath is not a relative
// path that stays inside, when a folder on the way is missing (none is created) or is a
// symbolic link, when the target is there but not a regular file, or when the text does
// not decode to at least one byte (line ends are dropped; any other byte outside the
// alphabet refuses the text).
ScreenshotStore StoreDeviceScreenshot(const std::string& data_folder, const std::string& appID,
                                      const std::string& version, const std::string& localPath, std::string img);
