#pragma once
// Android packages built while the tests run, by Debian's aapt or aapt2 (package aapt,
// with the platform's resources from android-framework-res), and `aapt dump badging`,
// the tools' own reading of a package, to compare with.

#include <map>
#include <string>

namespace testaapt {

enum class Tool { kAapt, kAapt2 };

const char* ToolName(Tool tool);

// The sources of one package: AndroidManifest.xml and files by their path under "res/".
struct Sources {
  std::string manifest;
  std::map<std::string, std::string> resources;
};

// Builds the package into the test's folder under `name`; the APK's path, or empty when
// the tool failed (its output then goes to `log`).
std::string BuildPackage(Tool tool, const Sources& sources, const std::string& name, std::string& log);

// `aapt dump badging`: "<line head>.<key>" -> value for every key='value' of a line, and
// "<line head>" -> value for the lines "application-label...:'...'" and
// "application-icon-<density>:'...'".
std::map<std::string, std::string> Badging(const std::string& apk);

// The file of the highest density among the badging's application-icon lines whose file
// is a bitmap (png, webp or jpg); empty when none is.
std::string HighestBitmapIcon(const std::map<std::string, std::string>& badging);

// A valid 1x1 PNG image (the tools refuse anything else under a .png name).
std::string TinyPng();

}  // namespace testaapt
