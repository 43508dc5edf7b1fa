#include "apkreader/apk_info.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <optional>
#include <sstream>
#include <utility>

#include <boost/property_tree/xml_parser.hpp>
#include <nlohmann/json.hpp>

#include "apkreader/ResourcesParser.h"
#include "apkreader/axml_parser.h"
#include "common/misctools/misctools.h"
#include "common/pathcheck/safe_path.h"
#include "common/text/hash_text.h"
#include "common/text/utf8.h"
#include "common/xUnzip/xUnzip.h"
#include "platform/read_file.h"

namespace {

using boost::property_tree::ptree;

constexpr std::uint64_t kManifestLimit = 8u << 20;
constexpr std::uint64_t kManifestJsonLimit = 1u << 20;
constexpr std::uint64_t kResourceTableLimit = 256u << 20;
constexpr char kReferencePrefix[] = "type1/";

std::string ValidUtf8(const std::string& text) {
  return IsValidUtf8(text) ? text : Utf16ToUtf8(Utf8ToUtf16(text));
}

// Lower-case text after the last "." of the file name.
std::string ExtensionOf(const std::string& path) {
  const std::size_t separator = path.find_last_of("/\\");
  const std::string name = separator == std::string::npos ? path : path.substr(separator + 1);
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : ToLowerAscii(name.substr(dot + 1));
}

// Extracts one entry into the scratch folder after removing what an earlier inspection
// left under that name, so stale data never pass for this package's. The path of the
// extracted file when it exists afterwards.
std::optional<std::string> ExtractFresh(const std::string& archive, const std::string& entry,
                                        const std::string& scratch, std::uint64_t limit) {
  if (scratch.empty()) return std::nullopt;
  const std::string target = scratch + "/" + ToForwardSlashes(entry);
  unlink(target.c_str());
  if (xUnzip::UnzipFile(archive, entry, scratch, limit) != 1) return std::nullopt;
  struct stat status {};
  if (stat(target.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return target;
}

std::optional<std::string> ReadSmallFile(const std::string& path, std::uint64_t limit) {
  platform::FileContent file = platform::ReadRegularFile(path, limit);
  if (!file) return std::nullopt;
  return std::move(file.bytes);
}

// True when the text XML nests elements deeper than the binary reader allows. boost's
// reader recurses per element, so a deeper document could exhaust the stack.
bool NestsTooDeeply(const std::string& xml) {
  int depth = 0;
  for (std::size_t i = xml.find('<'); i != std::string::npos; i = xml.find('<', i)) {
    const auto skip_to = [&](const char* end) {
      const std::size_t at = xml.find(end, i);
      i = at == std::string::npos ? xml.size() : at + std::char_traits<char>::length(end);
    };
    if (xml.compare(i, 4, "<!--") == 0) {
      skip_to("-->");
    } else if (xml.compare(i, 9, "<![CDATA[") == 0) {
      skip_to("]]>");
    } else if (xml.compare(i, 2, "<?") == 0) {
      skip_to("?>");
    } else if (xml.compare(i, 2, "</") == 0) {
      --depth;
      skip_to(">");
    } else if (xml.compare(i, 2, "<!") == 0) {
      skip_to(">");
    } else {
      // A start tag: find its end outside quoted attribute values.
      char quote = 0;
      std::size_t j = i + 1;
      for (; j < xml.size(); ++j) {
        if (quote != 0) {
          if (xml[j] == quote) quote = 0;
        } else if (xml[j] == '"' || xml[j] == '\'') {
          quote = xml[j];
        } else if (xml[j] == '>') {
          break;
        }
      }
      if (j >= xml.size() || xml[j - 1] != '/') ++depth;
      if (depth > jitana::kMaxElementDepth) return true;
      i = j;
    }
  }
  return false;
}

// The manifest as a tree; throws on unreadable or malformed manifests.
ptree ReadManifest(const std::optional<std::string>& path) {
  const std::optional<std::string> content = path ? ReadSmallFile(*path, kManifestLimit) : std::nullopt;
  if (!content) throw std::runtime_error("manifest not readable");
  std::istringstream input(*content);
  ptree tree;
  if (!content->empty() && ((*content)[0] == 'P' || (*content)[0] == 0x03)) {
    jitana::parse_binary_xml(input, tree);
  } else {
    if (NestsTooDeeply(*content)) throw std::runtime_error("manifest nested too deeply");
    boost::property_tree::read_xml(input, tree, 0);
  }
  return tree;
}

// The version attribute: "android:<name>", else the first attribute whose key holds the
// name, else the plain "<name>" (which throws when missing).
std::string VersionAttribute(const ptree& manifest, const std::string& name) {
  if (HasXmlAttribute(manifest, "android:" + name)) return manifest.get<std::string>("<xmlattr>.android:" + name);
  std::string value;
  if (FindXmlAttributeContaining(manifest, name, value)) return value;
  return manifest.get<std::string>("<xmlattr>." + name);
}

// The resource id of a value the binary reader rendered as a reference ("type1/<id>").
std::optional<std::string> ReferenceId(const std::string& value) {
  const std::string prefix = kReferencePrefix;
  if (value.size() <= prefix.size() || value.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  const std::string id = value.substr(prefix.size());
  for (const char c : id)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  return id;
}

// The text after the first blank of a looked-up value text ("(string) My App").
std::optional<std::string> AfterFirstBlank(const std::string& text) {
  const std::size_t blank = text.find(' ');
  if (blank == std::string::npos) return std::nullopt;
  return text.substr(blank + 1);
}

std::int32_t InspectApk(const std::string& path, const std::string& scratch, std::string& package,
                        std::string& versionCode, std::string& versionName, std::string& label,
                        std::string& iconPath) {
  const std::optional<std::string> manifest_file =
      ExtractFresh(path, "AndroidManifest.xml", scratch, kManifestLimit);
  try {
    const ptree tree = ReadManifest(manifest_file);
    if (tree.empty()) return kApkInfoDone;
    const ptree& manifest = tree.get_child("manifest");
    if (!manifest.empty()) {
      package = ValidUtf8(manifest.get<std::string>("<xmlattr>.package"));
      versionCode = ValidUtf8(VersionAttribute(manifest, "versionCode"));
      versionName = ValidUtf8(VersionAttribute(manifest, "versionName"));
    }
    const ptree& application = manifest.get_child("application");
    if (application.empty()) return kApkInfoDone;
    const std::string icon = application.get<std::string>("<xmlattr>.android:icon");
    const std::string label_text = application.get<std::string>("<xmlattr>.android:label");
    const std::optional<std::string> label_id = ReferenceId(label_text);
    if (!label_id) {
      label = ValidUtf8(label_text);
      return kApkInfoLabelNotResolved;
    }

    const std::optional<std::string> table_file = ExtractFresh(path, "resources.arsc", scratch, kResourceTableLimit);
    if (!table_file) return kApkInfoLabelNotResolved;
    ResourcesParser table(*table_file);
    table.printStringResources();
    std::string label_value;
    table.getResourceForId(*label_id, label_value);
    if (const auto text = AfterFirstBlank(label_value)) label = ValidUtf8(*text);

    if (const std::optional<std::string> icon_id = ReferenceId(icon)) {
      std::string icon_value;
      table.getResourceForId(*icon_id, icon_value);
      const std::optional<std::string> entry = AfterFirstBlank(icon_value);
      // The icon must be a file under "res/" of the package.
      if (entry && IsSafeRelativePath(*entry) && ToForwardSlashes(*entry).rfind("res/", 0) == 0) {
        if (const auto icon_file = ExtractFresh(path, *entry, scratch, UINT64_MAX)) iconPath = *icon_file;
      }
    }
    return kApkInfoDone;
  } catch (...) {
    return kApkInfoManifestFailed;
  }
}

void InspectXapk(const std::string& path, const std::string& scratch, std::string& package,
                 std::string& versionCode, std::string& versionName) {
  const std::optional<std::string> file = ExtractFresh(path, "manifest.json", scratch, kManifestJsonLimit);
  const std::optional<std::string> content = file ? ReadSmallFile(*file, kManifestJsonLimit) : std::nullopt;
  if (!content || content->empty()) return;
  try {
    const nlohmann::json document = nlohmann::json::parse(*content, nullptr, false);
    if (!document.is_object()) return;
    const std::pair<const char*, std::string*> fields[] = {
        {"package_name", &package}, {"version_code", &versionCode}, {"version_name", &versionName}};
    for (const auto& [key, output] : fields) {
      const auto found = document.find(key);
      if (found == document.end()) continue;
      if (found->is_string()) {
        *output = found->get<std::string>();
      } else if (found->is_number_integer()) {
        *output = found->dump();
      }
    }
  } catch (...) {
    // Outputs keep what was assigned before.
  }
}

}  // namespace

bool HasXmlAttribute(const ptree& node, const std::string& name) {
  const auto attributes = node.find("<xmlattr>");
  return attributes != node.not_found() && attributes->second.find(name) != attributes->second.not_found();
}

bool FindXmlAttributeContaining(const ptree& node, const std::string& name, std::string& value) {
  const auto attributes = node.find("<xmlattr>");
  if (attributes == node.not_found()) return false;
  for (const auto& [key, attribute] : attributes->second) {
    if (key.find(name) != std::string::npos) {
      value = attribute.data();
      return true;
    }
  }
  return false;
}

std::int32_t GetApkInfo(const std::string& path, std::string& package, std::string& versionCode,
                        std::string& versionName, std::string& label, std::string& iconPath) {
  std::string scratch;
  const std::string temp = GetTempDirectory();
  if (!temp.empty()) {
    scratch = temp + "qovxml/" + std::to_string(HashKey(path));
    if (!CreateDirectoryTree(scratch)) scratch.clear();
  }
  const std::string extension = ExtensionOf(path);
  if (extension == "apk") return InspectApk(path, scratch, package, versionCode, versionName, label, iconPath);
  if (extension == "xapk") InspectXapk(path, scratch, package, versionCode, versionName);
  return kApkInfoDone;
}
