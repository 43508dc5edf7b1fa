#pragma once
// Android packages built at test time with Debian's aapt (packages aapt and
// android-framework-res): a manifest with the given identity, a label string resource
// and a drawable icon, nothing else.

#include <optional>
#include <string>

namespace testaapt {

struct Identity {
  std::string package;
  std::optional<int> version_code;  // none: the manifest has no android:versionCode
  std::string label;                // the application's @string/app_name
};

// Writes the package to `path` (its folder must exist). False when aapt failed; its
// output then goes to standard error.
bool BuildApk(const std::string& path, const Identity& identity);

}  // namespace testaapt
