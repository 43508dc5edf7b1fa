/*
 * Tests GetApkInfo, which reads an Android package's name, version code and name, label and icon,
 * or the fields of an xapk's manifest.json. It extracts the icon and the manifest into a scratch
 * folder under the temp directory, named by HashKey of the exact path. Packages come three ways:
 * zips built here with binary manifests and resource tables from the test writers, a fixture APK,
 * and packages built by aapt and aapt2 whose `aapt dump badging` gives the expected values.
 * Results are checked against the codes kApkInfoDone, kApkInfoLabelNotResolved and
 * kApkInfoManifestFailed. Later sections cover missing or damaged tables, the icon size limit, a
 * table that floods the printed output, and the peak memory that large manifests cost in a forked
 * child.
 */
#include "apkreader/apk_info.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <tuple>

#include "apkreader/ResourcesParser.h"
#include "apkreader/axml_parser.h"

#include "common/misctools/misctools.h"
#include "common/text/hash_text.h"
#include "tests/apkreader/aapt_packages.h"
#include "tests/apkreader/arsc_writer.h"
#include "tests/apkreader/axml_writer.h"
#include "tests/common/xUnzip/zip_writer.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using testaxml::Attribute;
using testaxml::kAndroidUri;
using testaxml::RawAttr;
using testaxml::TypedAttr;
using testsupport::ReadFile;
using testsupport::TestDir;

// result stays −1 until GetApkInfo returns; the string fields are filled through its
// out-parameters.
struct Info {
  std::int32_t result = -1;
  std::string package, version_code, version_name, label, icon;
};

Info Inspect(const std::string& path) {
  Info info;
  info.result = GetApkInfo(path, info.package, info.version_code, info.version_name, info.label, info.icon);
  return info;
}

// The folder in which GetApkInfo is expected to leave the extracted icon and manifest for this
// path.
std::string ScratchFolder(const std::string& path) {
  return GetTempDirectory() + "qovxml/" + std::to_string(HashKey(path));
}

// A binary manifest: <manifest ...><application .../></manifest>.
std::string Manifest(const std::vector<Attribute>& manifest, const std::vector<Attribute>& application) {
  testaxml::Writer w;
  w.StartNamespace("android", kAndroidUri);
  w.StartElement("manifest", manifest);
  w.StartElement("application", application);
  w.EndElement("application");
  w.EndElement("manifest");
  w.EndNamespace("android", kAndroidUri);
  return w.Build();
}

// The order matters: the tests erase begin() to drop the package and begin() + 1 to drop the
// version code.
std::vector<Attribute> Identity() {
  return {RawAttr("", "package", "com.example.built"), TypedAttr(kAndroidUri, "versionCode", 0x10, 7),
          RawAttr(kAndroidUri, "versionName", "7.0")};
}

// A typed attribute of type 0x01 that carries a resource id, as the label and icon attributes do.
Attribute Reference(const std::string& name, std::uint32_t id) { return TypedAttr(kAndroidUri, name, 0x01, id); }

// Resource table with strings 0x7f010000 + i holding `values[i]`.
std::string StringTable(const std::vector<std::string>& values) {
  // Builds one package with a single "string" type (type_id 1). Entry i, keyed "s<i>", points at
  // string i of the pool, so Reference("icon", 0x7f010001) resolves to values[1].
  testarsc::Table table;
  table.strings = values;
  testarsc::Package package;
  package.type_names = {"string"};
  testarsc::TypeChunk chunk;
  chunk.type_id = 1;
  for (std::uint32_t i = 0; i < values.size(); ++i) {
    testarsc::Entry entry;
    entry.key = "s" + std::to_string(i);
    entry.value = {0x03, i};
    chunk.entries.push_back(entry);
  }
  package.chunks = {chunk};
  table.packages = {package};
  return testarsc::Build(table);
}

// Creates the parent folders, so names such as "good/app.apk" work. It uses EXPECT rather than
// ASSERT because it returns a value.
std::string MakeZip(const std::string& name, const std::vector<testzip::Item>& items) {
  const std::string path = TestDir() + name;
  fs::create_directories(fs::path(path).parent_path());
  EXPECT_TRUE(testzip::WriteZip(path, items));
  return path;
}

TEST(GetApkInfo, AaptBuiltPackageMatchesAaptBadging) {
  // A copy under a new path, so that the scratch folder is keyed by that path.
  const std::string apk = TestDir() + "picked/fixture.apk";
  fs::create_directories(TestDir() + "picked");
  fs::copy_file(APKREADER_FIXTURES "/fixture.apk", apk);
  const std::map<std::string, std::string> badging = testaapt::Badging(apk);
  ASSERT_EQ(badging.count("package.name"), 1u) << "aapt dump badging gave nothing";

  const Info info = Inspect(apk);
  EXPECT_EQ(info.result, kApkInfoDone);
  EXPECT_EQ(info.package, badging.at("package.name"));
  EXPECT_EQ(info.version_code, badging.at("package.versionCode"));
  EXPECT_EQ(info.version_name, badging.at("package.versionName"));
  // The default value, though a Chinese one follows it in the table.
  EXPECT_EQ(info.label, badging.at("application-label"));
  // The icon lands at the path that badging names, relative to the scratch folder.
  EXPECT_EQ(info.icon, ScratchFolder(apk) + "/" + badging.at("application.icon"));
  EXPECT_GT(ReadFile(info.icon).size(), 0u);
  EXPECT_EQ(ReadFile(ScratchFolder(apk) + "/AndroidManifest.xml").substr(0, 2), std::string("\x03\x00", 2));
}

TEST(GetApkInfo, LabelsThatAreNotReferencesGiveThreeAndTheIconIsStillRead) {
  const std::string text_manifest =
      "<?xml version=\"1.0\"?>\n<manifest xmlns:android=\"http://schemas.android.com/apk/res/android\" "
      "package=\"com.example.text\" android:versionCode=\"3\" android:versionName=\"3.0\">"
      "<application android:label=\"@string/app_name\" android:icon=\"@mipmap/icon\"/></manifest>";
  struct Case {
    const char* label;
    std::string manifest;
    std::string package, label_out;
    bool icon;
  };
  // A literal label in a binary manifest still lets the icon reference resolve to "res/a.png". A
  // text manifest gives both values as raw strings, so its icon "@mipmap/icon" names no file and
  // the icon stays empty.
  const Case cases[] = {
      {"literal", Manifest(Identity(), {RawAttr(kAndroidUri, "label", "My / Label"), Reference("icon", 0x7f010000)}),
       "com.example.built", "My / Label", true},
      {"text manifest", text_manifest, "com.example.text", "@string/app_name", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string apk = MakeZip(std::string(c.label) + ".apk",
                                    {{.name = "AndroidManifest.xml", .data = c.manifest},
                                     {.name = "resources.arsc", .data = StringTable({"res/a.png"})},
                                     {.name = "res/a.png", .data = "png"}});
    const Info info = Inspect(apk);
    EXPECT_EQ(info.result, kApkInfoLabelNotResolved);
    EXPECT_EQ(info.package, c.package);
    EXPECT_EQ(info.label, c.label_out);
    EXPECT_EQ(info.icon, c.icon ? ScratchFolder(apk) + "/res/a.png" : "");
  }
}

TEST(GetApkInfo, ManifestFailuresGiveFour) {
  // The package attribute is Identity()'s first entry and versionCode its second.
  std::vector<Attribute> no_package = Identity();
  no_package.erase(no_package.begin());
  std::vector<Attribute> no_code = Identity();
  no_code.erase(no_code.begin() + 1);
  // 100000 '<' characters after the manifest's opening tag, which is not well-formed XML.
  const std::string deep_text = "<manifest package=\"p\">" + std::string(100000, '<') + "</manifest>";
  std::string deep_nesting = "<manifest package=\"p\" versionCode=\"1\" versionName=\"1\">";
  // 50000 nested elements that are never closed.
  for (int i = 0; i < 50000; ++i) deep_nesting += "<a>";
  struct Case {
    const char* label;
    std::vector<testzip::Item> items;
    std::string package;
  };
  // Each case fails as a manifest failure. The package is reported only when it was read before
  // the failure: the missing version code keeps "com.example.built", and the missing application
  // keeps "p".
  const Case cases[] = {
      {"no package", {{.name = "AndroidManifest.xml", .data = Manifest(no_package, {RawAttr(kAndroidUri, "label", "x")})}}, ""},
      {"no version code", {{.name = "AndroidManifest.xml", .data = Manifest(no_code, {})}}, "com.example.built"},
      {"no application", {{.name = "AndroidManifest.xml", .data = "<manifest package=\"p\" versionCode=\"1\" versionName=\"1\"/>"}}, "p"},
      {"malformed text", {{.name = "AndroidManifest.xml", .data = deep_text}}, ""},
      {"nested too deeply", {{.name = "AndroidManifest.xml", .data = deep_nesting}}, ""},
      {"damaged binary", {{.name = "AndroidManifest.xml", .data = Manifest(Identity(), {}).substr(0, 100)}}, ""},
      {"no manifest", {{.name = "classes.dex", .data = "dex"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Info info = Inspect(MakeZip(std::string(c.label) + ".apk", c.items));
    EXPECT_EQ(info.result, kApkInfoManifestFailed);
    EXPECT_EQ(info.package, c.package);
    EXPECT_EQ(info.label, "");
  }
  // A file that is not a zip at all also gives a manifest failure.
  const std::string not_a_zip = testsupport::WriteFile(TestDir() + "plain.apk", "not a zip");
  EXPECT_EQ(Inspect(not_a_zip).result, kApkInfoManifestFailed);
}

TEST(GetApkInfo, VersionAttributesFallBackToContainingKeys) {
  // No attribute is named versionCode, so the one whose name contains it, "myversionCodeX",
  // supplies the code. With "versionName" present, "plain" is taken rather than the later
  // "otherversionName".
  const std::string manifest = Manifest({RawAttr("", "package", "com.example.loose"), RawAttr("", "myversionCodeX", "12"),
                                         RawAttr("", "versionName", "plain"), RawAttr("", "otherversionName", "second")},
                                        {});
  const Info info = Inspect(MakeZip("loose.apk", {{.name = "AndroidManifest.xml", .data = manifest}}));
  EXPECT_EQ(info.result, kApkInfoDone);
  EXPECT_EQ(info.version_code, "12");
  EXPECT_EQ(info.version_name, "plain");
}

TEST(GetApkInfo, IconMustBeAFileUnderRes) {
  // The label comes from string 0 of the table and the icon from string 1.
  const std::vector<Attribute> application = {Reference("label", 0x7f010000), Reference("icon", 0x7f010001)};
  const std::string manifest = Manifest(Identity(), application);
  struct Case {
    const char* label;
    std::string icon_value;
    bool in_archive;
    bool expected;
  };
  // An icon is extracted only when its path lies under "res/", has no "..", is not absolute and
  // exists in the archive. The label resolves in every case.
  const Case cases[] = {
      {"good", "res/drawable/icon.png", true, true},
      {"missing entry", "res/drawable/icon.png", false, false},
      {"climbing", "res/../../escape.png", true, false},
      {"outside res", "assets/icon.png", true, false},
      {"absolute", "/tmp/icon.png", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<testzip::Item> items = {{.name = "AndroidManifest.xml", .data = manifest},
                                        {.name = "resources.arsc", .data = StringTable({"Built App", c.icon_value})}};
    if (c.in_archive) items.push_back({.name = c.icon_value, .data = "icon bytes"});
    const std::string apk = MakeZip(std::string(c.label) + "/app.apk", items);
    const Info info = Inspect(apk);
    EXPECT_EQ(info.result, kApkInfoDone);
    EXPECT_EQ(info.label, "Built App");
    EXPECT_EQ(info.icon, c.expected ? ScratchFolder(apk) + "/" + c.icon_value : "");
    if (c.expected) {
      EXPECT_EQ(ReadFile(info.icon), "icon bytes");
    }
  }
  // The climbing path wrote nothing outside the scratch folders.
  EXPECT_FALSE(fs::exists(GetTempDirectory() + "qovxml/escape.png"));
  EXPECT_FALSE(fs::exists(GetTempDirectory() + "escape.png"));
}

TEST(GetApkInfo, XapkManifestJson) {
  struct Case {
    const char* label;
    std::string json;
    std::string package, code, name;
  };
  // A version code given as a string or as a number becomes text, and a null version name becomes
  // empty. JSON that is not an object, is malformed or is empty still ends as done, with empty
  // fields.
  const Case cases[] = {
      {"strings", R"({"package_name":"com.example.x","version_code":"12","version_name":"1.2","name":"X"})",
       "com.example.x", "12", "1.2"},
      {"number code", R"({"package_name":"com.example.n","version_code":34,"version_name":null})", "com.example.n", "34", ""},
      {"not an object", R"(["com.example.x"])", "", "", ""},
      {"malformed", R"({"package_name":"com.exa)", "", "", ""},
      {"empty", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Info info = Inspect(MakeZip(std::string(c.label) + ".xapk", {{.name = "manifest.json", .data = c.json}}));
    EXPECT_EQ(info.result, kApkInfoDone);
    EXPECT_EQ(info.package, c.package);
    EXPECT_EQ(info.version_code, c.code);
    EXPECT_EQ(info.version_name, c.name);
    EXPECT_EQ(info.label, "");
  }
}

// The same path is rewritten twice, and each inspection must report what the file holds at that
// moment.
TEST(GetApkInfo, ChangedFileNeverReportsTheOldPackage) {
  const std::string apk = TestDir() + "app.apk";
  fs::copy_file(APKREADER_FIXTURES "/fixture.apk", apk);
  EXPECT_EQ(Inspect(apk).package, "com.orvane.fixture");

  // The same path now holds a package without a manifest, then one without a table.
  ASSERT_TRUE(testzip::WriteZip(apk, {{.name = "classes.dex", .data = "dex"}}));
  const Info without_manifest = Inspect(apk);
  EXPECT_EQ(without_manifest.result, kApkInfoManifestFailed);
  EXPECT_EQ(without_manifest.package, "");

  ASSERT_TRUE(testzip::WriteZip(apk, {{.name = "AndroidManifest.xml",
                                       .data = Manifest(Identity(), {Reference("label", 0x7f040000),
                                                                     Reference("icon", 0x7f020000)})}}));
  const Info without_table = Inspect(apk);
  EXPECT_EQ(without_table.result, kApkInfoDone);  // no table reads as an empty one
  EXPECT_EQ(without_table.package, "com.example.built");
  EXPECT_EQ(without_table.label, "");
  EXPECT_EQ(without_table.icon, "");
}

TEST(GetApkInfo, ScratchFolderFollowsTheExactPath) {
  const std::string upper = TestDir() + "Pkg.APK";
  const std::string lower = TestDir() + "pkg.apk";
  fs::copy_file(APKREADER_FIXTURES "/fixture.apk", upper);
  fs::copy_file(APKREADER_FIXTURES "/fixture.apk", lower);
  // The capitalised ".APK" suffix is read as a package as well.
  EXPECT_EQ(Inspect(upper).package, "com.orvane.fixture");  // capitals take the APK road too
  EXPECT_EQ(Inspect(lower).package, "com.orvane.fixture");
  EXPECT_EQ(Inspect(lower).result, kApkInfoDone);
  std::vector<std::string> folders;
  // Exactly two scratch folders are expected, one per exact path, named by HashKey.
  for (const auto& entry : fs::directory_iterator(GetTempDirectory() + "qovxml"))
    folders.push_back(entry.path().filename().string());
  std::sort(folders.begin(), folders.end());
  std::vector<std::string> expected = {std::to_string(HashKey(upper)), std::to_string(HashKey(lower))};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(folders, expected);

  const std::string other = testsupport::WriteFile(TestDir() + "notes.txt", "text");
  // A file that is not a package is done, with every field left empty.
  Info info = Inspect(other);
  EXPECT_EQ(info.result, kApkInfoDone);
  EXPECT_EQ(info.package, "");
}

// ---- Packages the Android tools built, read as `aapt dump badging` reads them ------------

using testaapt::Tool;

// Names and values are pasted into the XML as they are.
std::string StringsXml(const std::vector<std::pair<std::string, std::string>>& strings) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<resources>\n";
  for (const auto& [name, value] : strings) xml += "  <string name=\"" + name + "\">" + value + "</string>\n";
  return xml + "</resources>\n";
}

// An XML icon for mipmap-anydpi-v26. It becomes the highest-density icon that badging names,
// though it is no bitmap.
const char kAdaptiveIcon[] =
    "<adaptive-icon xmlns:android=\"http://schemas.android.com/apk/res/android\">"
    "<background android:drawable=\"@mipmap/ic_launcher\"/></adaptive-icon>";

// One row is built twice, once by each tool. Its package is "com.orvane.tools.<name>".
struct ToolCase {
  const char* name;
  std::string version_code, version_name;
  std::string application;  // attributes of <application>
  std::map<std::string, std::string> resources;
  std::int32_t result;
  std::optional<std::string> icon;  // set where aapt's badging does not name it
};

// gtest prints a failing row by its name instead of its bytes.
void PrintTo(const ToolCase& row, std::ostream* out) { *out << row.name; }

// One TinyPng per folder, each named ic_launcher.png.
std::map<std::string, std::string> Icons(const std::vector<std::string>& folders) {
  std::map<std::string, std::string> files;
  for (const std::string& folder : folders) files[folder + "/ic_launcher.png"] = testaapt::TinyPng();
  return files;
}

// insert never overwrites, so on a clashing path the file from the first map wins.
std::map<std::string, std::string> With(std::map<std::string, std::string> files,
                                        const std::map<std::string, std::string>& more) {
  files.insert(more.begin(), more.end());
  return files;
}

const char kReferences[] = "android:label=\"@string/app_name\" android:icon=\"@mipmap/ic_launcher\"";

// TranslatedLabel, EmojiLabel and ReferencesFollowed must give badging's default label and
// versions; ReferencesFollowed follows reference chains for both the label and the version name.
// AdaptiveIconPassedOver expects the xxhdpi bitmap, whose folder the tools rename with "-v4".
// LiteralLabel gives kApkInfoLabelNotResolved.
const ToolCase kToolCases[] = {
    {"TranslatedLabel", "7", "7.0", kReferences,
     With(Icons({"mipmap-mdpi", "mipmap-xxhdpi", "mipmap-hdpi"}),
          {{"values/strings.xml", StringsXml({{"app_name", "Default Name"}})},
           {"values-zh-rCN/strings.xml", StringsXml({{"app_name", "Name zh-rCN"}})},
           {"values-fr/strings.xml", StringsXml({{"app_name", "Nom"}})},
           {"values-az/strings.xml", StringsXml({{"app_name", "Big App az"}})},
           {"values-zu/strings.xml", StringsXml({{"app_name", "Big App zu"}})}}),
     kApkInfoDone, std::nullopt},
    {"EmojiLabel", "8", "8.0", kReferences,
     With(Icons({"mipmap-mdpi"}), {{"values/strings.xml", StringsXml({{"app_name", "Smile 😀 App 🎉"}})},
                                   {"values-zh/strings.xml", StringsXml({{"app_name", "微笑 😀"}})}}),
     kApkInfoDone, std::nullopt},
    {"ReferencesFollowed", "0x10", "@string/version", kReferences,
     With(Icons({"mipmap-hdpi"}),
          {{"values/strings.xml",
            StringsXml({{"app_name", "@string/real"}, {"real", "Real Name"}, {"version", "@string/v2"}, {"v2", "1.2.3"}})},
           {"values-de/strings.xml", StringsXml({{"real", "Echter Name"}})}}),
     kApkInfoDone, std::nullopt},
    {"AdaptiveIconPassedOver", "9", "9.0", kReferences,
     With(Icons({"mipmap-hdpi", "mipmap-xxhdpi"}), {{"values/strings.xml", StringsXml({{"app_name", "Adaptive"}})},
                                                    {"mipmap-anydpi-v26/ic_launcher.xml", kAdaptiveIcon}}),
     kApkInfoDone, "res/mipmap-xxhdpi-v4/ic_launcher.png"},
    {"NoIcon", "10", "10.0", "android:label=\"@string/app_name\"",
     With(Icons({"mipmap-hdpi"}), {{"values/strings.xml", StringsXml({{"app_name", "Iconless"}})}}), kApkInfoDone,
     std::nullopt},
    {"NoLabel", "11", "11.0", "android:icon=\"@mipmap/ic_launcher\"",
     With(Icons({"mipmap-hdpi", "mipmap-xhdpi"}), {{"values/strings.xml", StringsXml({{"unused", "x"}})}}),
     kApkInfoDone, std::nullopt},
    {"LiteralLabel", "12", "12.0", "android:label=\"Plain Label\" android:icon=\"@mipmap/ic_launcher\"",
     Icons({"mipmap-hdpi", "mipmap-xhdpi"}), kApkInfoLabelNotResolved, std::nullopt},
};

// Parameters pair a tool with a row, so every row runs under both tools.
class ToolBuiltPackageTest : public ::testing::TestWithParam<std::tuple<Tool, ToolCase>> {};

TEST_P(ToolBuiltPackageTest, ReadsAsAaptBadgingReadsIt) {
  const auto& [tool, row] = GetParam();
  testaapt::Sources sources;
  sources.manifest = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                     "<manifest xmlns:android=\"http://schemas.android.com/apk/res/android\" "
                     "package=\"com.orvane.tools." + std::string(row.name) + "\" android:versionCode=\"" +
                     row.version_code + "\" android:versionName=\"" + row.version_name + "\">\n"
                     "  <application " + row.application + "/>\n</manifest>\n";
  sources.resources = row.resources;
  std::string log;
  const std::string apk = testaapt::BuildPackage(tool, sources, row.name, log);
  ASSERT_FALSE(apk.empty()) << log;
  const std::map<std::string, std::string> badging = testaapt::Badging(apk);
  ASSERT_EQ(badging.count("package.name"), 1u) << "aapt dump badging gave nothing";
  // A key badging lacks, such as the label in the NoLabel row, is expected to read as empty.
  const auto badge = [&](const std::string& key) {
    const auto found = badging.find(key);
    return found == badging.end() ? std::string() : found->second;
  };

  const Info info = Inspect(apk);
  EXPECT_EQ(info.result, row.result);
  EXPECT_EQ(info.package, badge("package.name"));
  EXPECT_EQ(info.version_code, badge("package.versionCode"));
  EXPECT_EQ(info.version_name, badge("package.versionName"));
  EXPECT_EQ(info.label, badge("application-label"));
  // The row's own icon wins; otherwise the expected icon is the densest bitmap badging lists, or
  // empty when none is listed.
  const std::string icon = row.icon.value_or(testaapt::HighestBitmapIcon(badging));
  EXPECT_EQ(info.icon, icon.empty() ? "" : ScratchFolder(apk) + "/" + icon);
  if (!icon.empty()) {
    EXPECT_EQ(ReadFile(info.icon).substr(0, 8), "\x89PNG\r\n\x1a\n");  // the tools recompress images
  }
}

INSTANTIATE_TEST_SUITE_P(Tools, ToolBuiltPackageTest,
                         ::testing::Combine(::testing::Values(Tool::kAapt, Tool::kAapt2), ::testing::ValuesIn(kToolCases)),
                         [](const auto& info) {
                           return std::string(testaapt::ToolName(std::get<0>(info.param))) == "aapt"
                                      ? std::string("Aapt_") + std::get<1>(info.param).name
                                      : std::string("Aapt2_") + std::get<1>(info.param).name;
                         });

TEST(GetApkInfo, LabelWithoutADefaultValueIsTheLastConfigurations) {
  testaapt::Sources sources;
  sources.manifest = "<manifest xmlns:android=\"http://schemas.android.com/apk/res/android\" package=\"p.q\" "
                     "android:versionCode=\"1\" android:versionName=\"1\">"
                     "<application android:label=\"@string/app_name\"/></manifest>";
  // app_name has only French and German values and no default.
  sources.resources = {{"values-fr/strings.xml", StringsXml({{"app_name", "Nom"}})},
                       {"values-de/strings.xml", StringsXml({{"app_name", "Name"}})}};
  std::string log;
  // aapt2 refuses a manifest reference without a default value; aapt takes it.
  const std::string apk = testaapt::BuildPackage(Tool::kAapt, sources, "nodefault", log);
  ASSERT_FALSE(apk.empty()) << log;
  const Info info = Inspect(apk);
  EXPECT_EQ(info.result, kApkInfoDone);
  EXPECT_EQ(info.label, "Nom");  // the tools write "de" before "fr"
}

// ---- Resource tables and icons that are missing, damaged or too large ----------------------

TEST(GetApkInfo, ResourceTableMissingReadsEmptyButOneThatCannotBeExtractedGivesThree) {
  // A missing table reads as empty: the result is done, with no label and no icon. A table that is
  // stored uncompressed and then damaged gives kApkInfoLabelNotResolved. In both cases the package
  // still comes from the manifest.
  const std::string manifest = Manifest(Identity(), {Reference("label", 0x7f010000), Reference("icon", 0x7f010001)});
  const std::string table = StringTable({"Built App", "res/a.png"});
  struct Case {
    const char* label;
    std::vector<testzip::Item> items;
    std::int32_t result;
  };
  const Case cases[] = {
      {"missing", {{.name = "AndroidManifest.xml", .data = manifest}, {.name = "res/a.png", .data = "png"}}, kApkInfoDone},
      {"damaged",
       {{.name = "AndroidManifest.xml", .data = manifest},
        {.name = "resources.arsc", .data = table, .stored = true},
        {.name = "res/a.png", .data = "png"}},
       kApkInfoLabelNotResolved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string apk = MakeZip(std::string(c.label) + ".apk", c.items);
    // Damage the stored table's bytes: its CRC no longer fits.
    std::string bytes = ReadFile(apk);
    const std::size_t at = bytes.find("Built App");
    if (at != std::string::npos) bytes[at] = 'X';
    testsupport::WriteFile(apk, bytes);
    const Info info = Inspect(apk);
    EXPECT_EQ(info.result, c.result);
    EXPECT_EQ(info.package, "com.example.built");
    EXPECT_EQ(info.label, "");
    EXPECT_EQ(info.icon, "");
  }
}

TEST(GetApkInfo, IconOverSixteenMebibytesIsNotExtracted) {
  const std::string manifest = Manifest(Identity(), {Reference("label", 0x7f010000), Reference("icon", 0x7f010001)});
  // Exactly 16 MiB, 16777216 bytes, is still extracted; one byte more is not. The label resolves
  // either way.
  for (const std::size_t size : {std::size_t{16} << 20, (std::size_t{16} << 20) + 1}) {
    SCOPED_TRACE(size);
    const std::string apk = MakeZip(std::to_string(size) + ".apk",
                                    {{.name = "AndroidManifest.xml", .data = manifest},
                                     {.name = "resources.arsc", .data = StringTable({"Built App", "res/big.png"})},
                                     {.name = "res/big.png", .data = std::string(size, '\0')}});
    const Info info = Inspect(apk);
    EXPECT_EQ(info.result, kApkInfoDone);
    EXPECT_EQ(info.label, "Built App");
    const bool extracted = size <= (std::size_t{16} << 20);
    EXPECT_EQ(info.icon, extracted ? ScratchFolder(apk) + "/res/big.png" : "");
    EXPECT_EQ(fs::exists(ScratchFolder(apk) + "/res/big.png"), extracted);
  }
}

TEST(GetApkInfo, FloodingTableCutsItsPrintingButNotTheInspection) {
  // Thousands of configurations each print a long string in the dump and in the lookup;
  // the default configuration's short label sits among them.
  testarsc::Table table;
  table.strings = {std::string(20000, 'w'), "Real Label"};
  testarsc::Package package;
  package.type_names = {"string"};
  for (int i = 0; i < 4000; ++i) {
    testarsc::TypeChunk chunk;
    chunk.type_id = 1;
    // Two letters that cycle through the alphabet: i = 27 gives "bb". The sdk value i + 1 keeps
    // every configuration distinct.
    chunk.config.language = std::string{static_cast<char>('a' + i % 26), static_cast<char>('a' + i / 26 % 26)};
    chunk.config.sdk = static_cast<std::uint16_t>(i + 1);
    testarsc::Entry entry;
    entry.key = "app_name";
    entry.value = {0x03, 0};
    chunk.entries = {entry};
    package.chunks.push_back(chunk);
    // After chunk 2000, one chunk with the default configuration points at string 1. The label
    // must be found among the 4000 others.
    if (i == 2000) {
      // The loop's chunk has already been copied into the package, so it can be reused here.
      chunk.config = {};
      chunk.entries[0]->value = {0x03, 1};
      package.chunks.push_back(chunk);
    }
  }
  table.packages = {package};
  const std::string apk = MakeZip("flood.apk", {{.name = "AndroidManifest.xml",
                                                  .data = Manifest(Identity(), {Reference("label", 0x7f010000)})},
                                                 {.name = "resources.arsc", .data = testarsc::Build(table)}});
  std::ostringstream printed;
  // Catches what the inspection prints. cout is restored before the expectations, so that their
  // own output is shown.
  std::streambuf* const console = std::cout.rdbuf(printed.rdbuf());
  const Info info = Inspect(apk);
  std::cout.rdbuf(console);
  EXPECT_EQ(info.result, kApkInfoDone);
  EXPECT_EQ(info.label, "Real Label");
  // The dump and the label's lookup, each cut at its budget.
  EXPECT_LE(printed.str().size(), 2 * ResourcesParser::kPrintBudget + 4096);
}

// ---- Memory for any manifest below the size cap ----------------------------------------

// The peak resident memory (bytes) of a child process that inspects the package, and
// the inspection's result.
std::pair<std::size_t, int> PeakMemoryOfInspecting(const std::string& apk) {
  // Forking makes ru_maxrss cover only this inspection, not what the test process allocated before
  // it.
  const pid_t child = fork();
  if (child == 0) {
    std::string package, code, name, label, icon;
    // _exit skips the child's exit handlers. The result travels as the exit status, which keeps
    // only its low 8 bits.
    _exit(GetApkInfo(apk, package, code, name, label, icon));
  }
  int status = 0;
  rusage usage{};
  // On a failed fork, wait or exit, the pair {0, −1} is returned, which the peak check then
  // catches.
  if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status)) return {0, -1};
  // Linux reports ru_maxrss in kibibytes, hence the × 1024.
  return {static_cast<std::size_t>(usage.ru_maxrss) * 1024, WEXITSTATUS(status)};
}

TEST(GetApkInfo, ManifestsUnderTheSizeCapTakeLessThanAQuarterGigabyte) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers change what memory costs";
#endif
  // Declares the given number of namespaces, then the given number of empty elements, each
  // carrying `attributes` copies of one attribute.
  const auto binary = [](int declarations, int elements, int attributes) {
    testaxml::Writer w;
    for (int i = 0; i < declarations; ++i) w.StartNamespace("p" + std::to_string(i), "urn:" + std::to_string(i));
    const std::vector<Attribute> shared(static_cast<std::size_t>(attributes), RawAttr("", "a", "v"));
    w.StartElement("manifest", {RawAttr("", "package", "p")});
    for (int i = 0; i < elements; ++i) {
      w.StartElement("e", shared);
      w.EndElement("e");
    }
    w.EndElement("manifest");
    return w.Build();
  };
  const auto text = [](const std::string& unit, std::size_t count) {
    std::string xml = "<manifest package=\"p\" versionCode=\"1\" versionName=\"1\">";
    // Reserving once avoids repeated regrowth of a string of nearly 8 MiB.
    xml.reserve(unit.size() * count + 64);
    for (std::size_t i = 0; i < count; ++i) xml += unit;
    return xml + "<application/></manifest>";
  };
  struct Case {
    const char* label;
    std::string manifest;
    int result;
  };
  // The units are 4 and 19 characters long: 2097088 × "<a/>" and 419414 × the attribute element,
  // both just under 8 MiB. The last case uses the tree-cost constants to pick an element count
  // that is expected to parse.
  const Case cases[] = {
      {"declarations on every element", binary(1000, 130000, 0), kApkInfoManifestFailed},
      {"many attributes", binary(0, 130, 3000), kApkInfoManifestFailed},
      {"text elements", text("<a/>", (8u << 20) / 4 - 64), kApkInfoManifestFailed},
      {"text attributes", text("<a b=\"\" c=\"\" d=\"\"/>", (8u << 20) / 20 - 16), kApkInfoManifestFailed},
      {"text just within the budget", text("<a/>", jitana::kMaxTreeCost / (4 * jitana::kTreeNodeCost)), kApkInfoDone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Every manifest must stay under the 8 MiB cap; otherwise the case would test the cap rather
    // than the memory.
    ASSERT_LT(c.manifest.size(), 8u << 20);
    const std::string apk = MakeZip("memory.apk", {{.name = "AndroidManifest.xml", .data = c.manifest}});
    const auto [peak, result] = PeakMemoryOfInspecting(apk);
    EXPECT_EQ(result, c.result);
    EXPECT_GT(peak, 0u);
    // Whether the parse succeeds or fails, the peak must stay below 256 MiB.
    EXPECT_LT(peak, std::size_t{256} << 20);
  }
}

}  // namespace
