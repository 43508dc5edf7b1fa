/*
 * Builds test APKs with aapt or aapt2 and reads them back with `aapt dump badging` to get
 * reference values. BuildPackage writes the manifest and the res files into a folder per name and
 * tool. It then runs either aapt package in one step or aapt2 compile followed by link; a failure
 * appends the tool's output to the caller's log and returns an empty path. Badging flattens the
 * dump into a map of line heads and keys, and HighestBitmapIcon searches that map for the densest
 * icon stored as a bitmap.
 */
#include "tests/apkreader/aapt_packages.h"

#include <charconv>
#include <filesystem>
#include <sstream>
#include <vector>

#include "common/misctools/misctools.h"
#include "tests/support/test_env.h"

namespace testaapt {
namespace {

constexpr char kAapt[] = "/usr/bin/aapt";
constexpr char kAapt2[] = "/usr/bin/aapt2";
constexpr char kFrameworkResources[] = "/usr/share/android-framework-res/framework-res.apk";

// On failure, adds the tool and its subcommand (argv[0] and argv[1]) to the log, with the exit
// status and the output, so argv needs at least two elements. An empty working folder is passed to
// RunProcessHidden.
bool Run(const std::vector<std::string>& argv, std::string& log) {
  std::string output;
  const int status = RunProcessHidden(argv, "", output);
  if (status == 0) return true;
  log += argv[0] + " " + argv[1] + " failed (" + std::to_string(status) + "):\n" + output;
  return false;
}

// Judged only by the file's suffix, so XML drawables never count as bitmaps.
bool IsBitmap(const std::string& path) {
  for (const std::string extension : {".png", ".webp", ".jpg"}) {
    if (path.ends_with(extension)) return true;
  }
  return false;
}

}  // namespace

const char* ToolName(Tool tool) { return tool == Tool::kAapt ? "aapt" : "aapt2"; }

std::string BuildPackage(Tool tool, const Sources& sources, const std::string& name, std::string& log) {
  // One folder per name and tool, such as "sources-EmojiLabel-aapt2/", so the aapt and aapt2
  // builds of the same row never share files.
  const std::string work = testsupport::TestDir() + "sources-" + name + "-" + ToolName(tool) + "/";
  const std::string manifest = testsupport::WriteFile(work + "AndroidManifest.xml", sources.manifest);
  std::filesystem::create_directories(work + "res");
  // Keys are paths under res/: "mipmap-hdpi/ic_launcher.png" is written to work +
  // "res/mipmap-hdpi/ic_launcher.png".
  for (const auto& [path, content] : sources.resources) testsupport::WriteFile(work + "res/" + path, content);
  const std::string apk = testsupport::TestDir() + name + "-" + ToolName(tool) + ".apk";
  if (tool == Tool::kAapt) {
    if (!Run({kAapt, "package", "-f", "-M", manifest, "-S", work + "res", "-I", kFrameworkResources, "-F", apk}, log))
      return {};
    return apk;
  }
  // aapt2 compiles the whole res folder into one archive, and link then combines that archive with
  // the manifest and the framework resources.
  const std::string compiled = work + "compiled.zip";
  // The short-circuit skips link when compile failed, so only the first failure is logged.
  if (!Run({kAapt2, "compile", "--dir", work + "res", "-o", compiled}, log) ||
      !Run({kAapt2, "link", "-o", apk, "-I", kFrameworkResources, "--manifest", manifest, compiled}, log)) {
    return {};
  }
  return apk;
}

std::map<std::string, std::string> Badging(const std::string& apk) {
  std::map<std::string, std::string> values;
  std::string output;
  // A failed dump yields an empty map, which callers detect by the missing "package.name".
  if (RunProcessHidden({kAapt, "dump", "badging", apk}, "", output) != 0) return values;
  std::istringstream lines(output);
  std::string text;
  while (std::getline(lines, text)) {
    // The text before the first colon; a line with no colon is its own head.
    const std::string head = text.substr(0, text.find(':'));
    const bool whole_line_value = head.starts_with("application-label") || head.starts_with("application-icon-");
    // For "application-label:'Ab'" (22 characters, head 17), the value is substr(19, 2), which is
    // "Ab": the ":'" and the closing quote are dropped. At least three characters must follow the
    // head.
    if (whole_line_value && text.size() >= head.size() + 3) {
      values[head] = text.substr(head.size() + 2, text.size() - head.size() - 3);
    }
    // Each key='value' pair is stored under "<head>.<key>". For "package: name='p.q'
    // versionCode='1'" this gives "package.name" → "p.q" and "package.versionCode" → "1".
    for (std::size_t quote = text.find("='"); quote != std::string::npos; quote = text.find("='", quote + 2)) {
      // The key starts after the last space before "='". When there is no space, npos + 1 wraps to
      // 0, the start of the line.
      const std::size_t key_start = text.rfind(' ', quote) + 1;
      const std::size_t end = text.find('\'', quote + 2);
      if (end == std::string::npos) break;
      values[head + "." + text.substr(key_start, quote - key_start)] = text.substr(quote + 2, end - quote - 2);
      // Setting quote to end − 1 makes the next search start at end + 1, just past the closing
      // quote.
      quote = end - 1;
    }
  }
  return values;
}

std::string HighestBitmapIcon(const std::map<std::string, std::string>& badging) {
  constexpr std::string_view kHead = "application-icon-";
  int best = -1;
  std::string icon;
  for (const auto& [key, value] : badging) {
    int density = 0;
    // Skips keys that are not icon lines and keys with no digits after the head.
    // "application-icon-480" gives 480.
    if (!key.starts_with(kHead) ||
        std::from_chars(key.data() + kHead.size(), key.data() + key.size(), density).ec != std::errc()) {
      continue;
    }
    // 65534 ("any") and 65535 ("none") are no densities.
    if (density < 65534 && density > best && IsBitmap(value)) {
      best = density;
      icon = value;
    }
  }
  return icon;
}

std::string TinyPng() {
  static const unsigned char kPng[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00,
      0x0c, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0xc9,
      0xfe, 0x92, 0xef, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  // Built from a pointer and a length, so the image's zero bytes are kept; a C-string constructor
  // would stop at the first one.
  return std::string(reinterpret_cast<const char*>(kPng), sizeof kPng);
}

}  // namespace testaapt
