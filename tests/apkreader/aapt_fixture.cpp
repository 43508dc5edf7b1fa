/*
 * BuildApk writes a manifest, a label string and a shape drawable into a scratch folder next to
 * the target path. It then packages them with aapt against the platform's framework resources. The
 * scratch folder is removed after aapt runs, whether or not aapt succeeded.
 */
#include "tests/apkreader/aapt_fixture.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "common/misctools/misctools.h"

namespace testaapt {
namespace {

constexpr char kAapt[] = "/usr/bin/aapt";
constexpr char kFrameworkResources[] = "/usr/share/android-framework-res/framework-res.apk";

// Creates the parent folders first, so that nested resource paths can be written. The temporary
// stream is flushed and closed at the end of the statement.
void Write(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace

bool BuildApk(const std::string& path, const Identity& identity) {
  namespace fs = std::filesystem;
  // concat adds ".src" to the file name itself: "/t/a.apk" gives "/t/a.apk.src".
  const fs::path work = fs::path(path).concat(".src");
  // Clears anything left from an earlier build, so that no stale resource is packaged.
  fs::remove_all(work);
  // Writes the versionCode line only when the identity has a code; otherwise the manifest has
  // none.
  const std::string version =
      identity.version_code ? "    android:versionCode=\"" + std::to_string(*identity.version_code) + "\"\n" : "";
  Write(work / "AndroidManifest.xml",
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<manifest xmlns:android=\"http://schemas.android.com/apk/res/android\"\n"
        "    package=\"" + identity.package + "\"\n" + version + "    android:versionName=\"1.0\">\n"
        "    <application android:label=\"@string/app_name\" android:icon=\"@drawable/icon\" />\n"
        "</manifest>\n");
  Write(work / "res/values/strings.xml",
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<resources><string name=\"app_name\">" + identity.label + "</string></resources>\n");
  Write(work / "res/drawable/icon.xml",
        "<shape xmlns:android=\"http://schemas.android.com/apk/res/android\">"
        "<solid android:color=\"#ff0000\" /></shape>\n");
  std::string output;
  // "-f" lets aapt overwrite an existing output file, and "-I" points it at the framework
  // resources. aapt runs inside the scratch folder.
  const int status = RunProcessHidden({kAapt, "package", "-f", "-M", (work / "AndroidManifest.xml").string(), "-S",
                                       (work / "res").string(), "-I", kFrameworkResources, "-F", path},
                                      work.string(), output);
  // Removed before the result is reported, so a failed build leaves no sources behind either.
  fs::remove_all(work);
  if (status != 0) std::fprintf(stderr, "aapt failed (%d): %s\n", status, output.c_str());
  return status == 0;
}

}  // namespace testaapt
