#include "apkreader/apk_info.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <sstream>
#include <utility>

#include <boost/property_tree/xml_parser.hpp>
#include <nlohmann/json.hpp>

#include "apkreader/ResourcesParser.h"
#include "apkreader/axml_parser.h"
#include "apkreader/resource_choice.h"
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
constexpr std::uint64_t kIconLimit = 16u << 20;
constexpr char kReferencePrefix[] = "type1/";

// What a text manifest's tree may cost before it is built: boost's reader makes a node
// of its own for every tag and attribute, then the tree node; text is copied twice.
constexpr std::size_t kTextTagCost = 3 * jitana::kTreeNodeCost;  // element, its "<xmlattr>", reader's node
constexpr std::size_t kTextAttributeCost = 2 * jitana::kTreeNodeCost;
constexpr std::size_t kTextByteCost = 2;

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

struct Extracted {
  enum class Outcome { kWritten, kNoSuchEntry, kFailed } outcome = Outcome::kFailed;
  std::string path;  // the extracted file (kWritten)
};

// Extracts one entry into the scratch folder after removing what an earlier inspection
// left under that name, so stale data never pass for this package's.
Extracted ExtractEntry(const std::string& archive, const std::string& entry, const std::string& scratch,
                       std::uint64_t limit) {
  if (scratch.empty()) return {};
  const std::string target = scratch + "/" + ToForwardSlashes(entry);
  unlink(target.c_str());
  if (xUnzip::UnzipFile(archive, entry, scratch, limit) != 1) return {};
  struct stat status {};
  if (stat(target.c_str(), &status) != 0) return {Extracted::Outcome::kNoSuchEntry, {}};
  if (!S_ISREG(status.st_mode)) return {};
  return {Extracted::Outcome::kWritten, target};
}

// The extracted file's path, when there is one.
std::optional<std::string> ExtractFresh(const std::string& archive, const std::string& entry,
                                        const std::string& scratch, std::uint64_t limit) {
  Extracted extracted = ExtractEntry(archive, entry, scratch, limit);
  if (extracted.outcome != Extracted::Outcome::kWritten) return std::nullopt;
  return std::move(extracted.path);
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

// An upper bound of what boost's reader takes for the text XML: every "<" may start a
// tag and every "=" an attribute.
std::size_t TextTreeCost(const std::string& xml) {
  const auto tags = static_cast<std::size_t>(std::count(xml.begin(), xml.end(), '<'));
  const auto attributes = static_cast<std::size_t>(std::count(xml.begin(), xml.end(), '='));
  return tags * kTextTagCost + attributes * kTextAttributeCost + xml.size() * kTextByteCost;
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
    if (TextTreeCost(*content) > jitana::kMaxTreeCost) throw std::runtime_error("document too large");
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

std::optional<std::uint32_t> NumericId(const std::optional<std::string>& id) {
  std::uint32_t value = 0;
  if (!id || std::from_chars(id->data(), id->data() + id->size(), value).ec != std::errc()) return std::nullopt;
  return value;
}

// The package's resource table, extracted and read on first use (which also prints its
// string dump). A package without one reads as an empty table; a table that cannot be
// extracted gives none.
class PackageTable {
 public:
  PackageTable(const std::string& apk, const std::string& scratch) : apk_(apk), scratch_(scratch) {}

  ResourcesParser* Get() {
    if (!attempted_) {
      attempted_ = true;
      const Extracted extracted = ExtractEntry(apk_, "resources.arsc", scratch_, kResourceTableLimit);
      if (extracted.outcome != Extracted::Outcome::kFailed) {
        table_.emplace(extracted.path);
        table_->printStringResources();
      }
    }
    return table_ ? &*table_ : nullptr;
  }

  // Whether a table was needed and could not be extracted.
  bool Failed() const { return attempted_ && !table_; }

 private:
  const std::string& apk_;
  const std::string& scratch_;
  bool attempted_ = false;
  std::optional<ResourcesParser> table_;
};

// The text a reference resolves to (label, version name); prints the lookup.
std::optional<std::string> ResolveText(PackageTable& tables, const std::string& id) {
  ResourcesParser* table = tables.Get();
  if (table == nullptr) return std::nullopt;
  std::string printed_value;
  table->getResourceForId(id, printed_value);
  const std::optional<ResourcesParser::ResValue> value =
      NumericId(id) ? apkreader::ResolveValue(*table, *NumericId(id)) : std::nullopt;
  return value ? apkreader::ValueText(*table, *value) : std::nullopt;
}

// The version code a reference resolves to, in decimal.
std::optional<std::string> VersionCode(PackageTable& tables, const std::string& reference) {
  const std::optional<std::uint32_t> id = NumericId(reference);
  const ResourcesParser* table = id ? tables.Get() : nullptr;
  const std::optional<ResourcesParser::ResValue> value = table ? apkreader::ResolveValue(*table, *id) : std::nullopt;
  return value ? apkreader::VersionCodeText(*table, *value) : std::nullopt;
}

// Extracts the icon the table names for the reference; its path when it was written.
std::optional<std::string> ExtractIcon(PackageTable& tables, const std::string& apk, const std::string& scratch,
                                       const std::string& id) {
  ResourcesParser* table = tables.Get();
  if (table == nullptr) return std::nullopt;
  std::string printed_value;
  table->getResourceForId(id, printed_value);
  const std::optional<std::uint32_t> number = NumericId(id);
  const std::optional<std::string> entry = number ? apkreader::ChooseIconPath(*table, *number) : std::nullopt;
  // The icon must be a file under "res/" of the package.
  if (!entry || !IsSafeRelativePath(*entry) || ToForwardSlashes(*entry).rfind("res/", 0) != 0) return std::nullopt;
  return ExtractFresh(apk, *entry, scratch, kIconLimit);
}

// Everything from the manifest to the icon runs under one guard: anything thrown (a
// malformed manifest, a missing element) gives kApkInfoManifestFailed, and outputs
// assigned before keep their values.
std::int32_t InspectApk(const std::string& path, const std::string& scratch, std::string& package,
                        std::string& versionCode, std::string& versionName, std::string& label,
                        std::string& iconPath) try {
  const std::optional<std::string> manifest_file =
      ExtractFresh(path, "AndroidManifest.xml", scratch, kManifestLimit);
  const ptree tree = ReadManifest(manifest_file);
  if (tree.empty()) return kApkInfoDone;
  PackageTable table(path, scratch);
  const ptree& manifest = tree.get_child("manifest");
  std::optional<std::string> code_reference, name_reference;
  if (!manifest.empty()) {
    package = ValidUtf8(manifest.get<std::string>("<xmlattr>.package"));
    const std::string code_text = VersionAttribute(manifest, "versionCode");
    const std::string name_text = VersionAttribute(manifest, "versionName");
    // Plain values are reported even when the rest of the manifest fails.
    code_reference = ReferenceId(code_text);
    name_reference = ReferenceId(name_text);
    if (!code_reference) versionCode = ValidUtf8(apkreader::DecimalVersionCode(code_text));
    if (!name_reference) versionName = ValidUtf8(name_text);
  }
  const ptree& application = manifest.get_child("application");
  // A missing label or icon leaves that output empty; the rest is still read.
  const auto label_text = application.get_optional<std::string>("<xmlattr>.android:label");
  const auto icon_text = application.get_optional<std::string>("<xmlattr>.android:icon");

  if (code_reference) {
    if (const auto code = VersionCode(table, *code_reference)) versionCode = ValidUtf8(*code);
  }
  if (name_reference) {
    if (const auto name = ResolveText(table, *name_reference)) versionName = ValidUtf8(*name);
  }
  bool literal_label = false;
  if (label_text) {
    if (const std::optional<std::string> id = ReferenceId(*label_text)) {
      if (const auto text = ResolveText(table, *id)) label = ValidUtf8(*text);
    } else {
      label = ValidUtf8(*label_text);
      literal_label = true;
    }
  }
  if (const std::optional<std::string> id = icon_text ? ReferenceId(*icon_text) : std::nullopt) {
    if (const auto icon_file = ExtractIcon(table, path, scratch, *id)) iconPath = *icon_file;
  }
  return literal_label || table.Failed() ? kApkInfoLabelNotResolved : kApkInfoDone;
} catch (...) {
  return kApkInfoManifestFailed;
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
