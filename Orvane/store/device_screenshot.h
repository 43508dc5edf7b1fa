#pragma once
// Device screenshots stored as image files under the data folder. Any thread; the router
// calls it on the device control thread.

#include <string>

// Writes the image whose Base64 text is `img` to <data_folder>/<appID>/<version>/<localPath>
// ("\\" in localPath counts as "/"). True when the whole file was written. The image is
// written to a temporary file beside it and renamed over the old one
// (platform::ReplaceFileAtomically), so a write that fails (a full disk) leaves the previous
// screenshot whole; a replaced screenshot keeps its permission bits.
//
// Nothing is written when appID or version is not a single name, when localPath is not a
// relative path that stays inside, when a folder on the way is missing (none is created),
// when any part of the way below the data folder is a symbolic link, when the target is
// not a regular file, or when the text does not decode to at least one byte (line ends
// are dropped; any other byte outside the alphabet refuses the text).
bool StoreDeviceScreenshot(const std::string& data_folder, const std::string& appID, const std::string& version,
                           const std::string& localPath, std::string img);
