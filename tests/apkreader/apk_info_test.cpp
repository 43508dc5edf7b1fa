#include "apkreader/apk_info.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "common/misctools/misctools.h"
#include "common/text/hash_text.h"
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

struct Info {
  std::int32_t result = -1;
  std::string package, version_code, version_name, label, icon;
};

Info Inspect(const std::string& path) {
  Info info;
  info.result = GetApkInfo(path, info.package, info.version_code, info.version_name, info.label, info.icon);
  return info;
}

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

std::vector<Attribute> Identity() {
  return {RawAttr("", "package", "com.example.built"), TypedAttr(kAndroidUri, "versionCode", 0x10, 7),
          RawAttr(kAndroidUri, "versionName", "7.0")};
}

Attribute Reference(const std::string& name, std::uint32_t id) { return TypedAttr(kAndroidUri, name, 0x01, id); }

// Resource table with strings 0x7f010000 + i holding `values[i]`.
std::string StringTable(const std::vector<std::string>& values) {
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

std::string MakeZip(const std::string& name, const std::vector<testzip::Item>& items) {
  const std::string path = TestDir() + name;
  fs::create_directories(fs::path(path).parent_path());
  EXPECT_TRUE(testzip::WriteZip(path, items));
  return path;
}

// `aapt dump badging` as "<line head>.<key>" -> value for every key='value' of a line,
// and "<line head>" -> value for the label lines ("application-label-zh:'...'").
std::map<std::string, std::string> Badging(const std::string& apk) {
  std::map<std::string, std::string> values;
  FILE* pipe = popen(("/usr/bin/aapt dump badging '" + apk + "' 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return values;
  char line[4096];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    std::string text = line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const std::string head = text.substr(0, text.find(':'));
    if (text.rfind("application-label", 0) == 0) values[head] = text.substr(head.size() + 2, text.size() - head.size() - 3);
    for (std::size_t quote = text.find("='"); quote != std::string::npos; quote = text.find("='", quote + 2)) {
      const std::size_t key_start = text.rfind(' ', quote) + 1;
      const std::size_t end = text.find('\'', quote + 2);
      if (end == std::string::npos) break;
      values[head + "." + text.substr(key_start, quote - key_start)] = text.substr(quote + 2, end - quote - 2);
      quote = end - 1;
    }
  }
  pclose(pipe);
  return values;
}

TEST(GetApkInfo, AaptBuiltPackageMatchesAaptBadging) {
  const std::string apk = TestDir() + "picked/fixture.apk";
  fs::create_directories(TestDir() + "picked");
  fs::copy_file(APKREADER_FIXTURES "/fixture.apk", apk);
  const std::map<std::string, std::string> badging = Badging(apk);
  ASSERT_EQ(badging.count("package.name"), 1u) << "aapt dump badging gave nothing";

  const Info info = Inspect(apk);
  EXPECT_EQ(info.result, kApkInfoDone);
  EXPECT_EQ(info.package, badging.at("package.name"));
  EXPECT_EQ(info.version_code, badging.at("package.versionCode"));
  EXPECT_EQ(info.version_name, badging.at("package.versionName"));
  // The Chinese value comes after the default one in the table, so it wins.
  EXPECT_EQ(info.label, badging.at("application-label-zh"));
  EXPECT_EQ(info.icon, ScratchFolder(apk) + "/" + badging.at("application.icon"));
  EXPECT_GT(ReadFile(info.icon).size(), 0u);
  EXPECT_EQ(ReadFile(ScratchFolder(apk) + "/AndroidManifest.xml").substr(0, 2), std::string("\x03\x00", 2));
}

TEST(GetApkInfo, LabelsThatAreNotReferencesGiveThree) {
  const std::string text_manifest =
      "<?xml version=\"1.0\"?>\n<manifest xmlns:android=\"http://schemas.android.com/apk/res/android\" "
      "package=\"com.example.text\" android:versionCode=\"3\" android:versionName=\"3.0\">"
      "<application android:label=\"@string/app_name\" android:icon=\"@mipmap/icon\"/></manifest>";
  struct Case {
    const char* label;
    std::string manifest;
    std::string package, label_out;
  };
  const Case cases[] = {
      {"literal", Manifest(Identity(), {RawAttr(kAndroidUri, "label", "My / Label"), Reference("icon", 0x7f010000)}),
       "com.example.built", "My / Label"},
      {"text manifest", text_manifest, "com.example.text", "@string/app_name"},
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
    EXPECT_EQ(info.icon, "");
  }
}

TEST(GetApkInfo, ManifestFailuresGiveFour) {
  std::vector<Attribute> no_package = Identity();
  no_package.erase(no_package.begin());
  std::vector<Attribute> no_code = Identity();
  no_code.erase(no_code.begin() + 1);
  const std::string deep_text = "<manifest package=\"p\">" + std::string(100000, '<') + "</manifest>";
  std::string deep_nesting = "<manifest package=\"p\" versionCode=\"1\" versionName=\"1\">";
  for (int i = 0; i < 50000; ++i) deep_nesting += "<a>";
  struct Case {
    const char* label;
    std::vector<testzip::Item> items;
    std::string package;
  };
  const Case cases[] = {
      {"no package", {{.name = "AndroidManifest.xml", .data = Manifest(no_package, {RawAttr(kAndroidUri, "label", "x")})}}, ""},
      {"no version code", {{.name = "AndroidManifest.xml", .data = Manifest(no_code, {})}}, "com.example.built"},
      {"no application", {{.name = "AndroidManifest.xml", .data = "<manifest package=\"p\" versionCode=\"1\" versionName=\"1\"/>"}}, "p"},
      {"no icon", {{.name = "AndroidManifest.xml", .data = Manifest(Identity(), {RawAttr(kAndroidUri, "label", "x")})}}, "com.example.built"},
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
  const std::string not_a_zip = testsupport::WriteFile(TestDir() + "plain.apk", "not a zip");
  EXPECT_EQ(Inspect(not_a_zip).result, kApkInfoManifestFailed);
}

TEST(GetApkInfo, VersionAttributesFallBackToContainingKeys) {
  const std::string manifest = Manifest({RawAttr("", "package", "com.example.loose"), RawAttr("", "myversionCodeX", "12"),
                                         RawAttr("", "versionName", "plain"), RawAttr("", "otherversionName", "second")},
                                        {});
  const Info info = Inspect(MakeZip("loose.apk", {{.name = "AndroidManifest.xml", .data = manifest}}));
  EXPECT_EQ(info.result, kApkInfoDone);
  EXPECT_EQ(info.version_code, "12");
  EXPECT_EQ(info.version_name, "plain");
}

TEST(GetApkInfo, IconMustBeAFileUnderRes) {
  const std::vector<Attribute> application = {Reference("label", 0x7f010000), Reference("icon", 0x7f010001)};
  const std::string manifest = Manifest(Identity(), application);
  struct Case {
    const char* label;
    std::string icon_value;
    bool in_archive;
    bool expected;
  };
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
  EXPECT_FALSE(fs::exists(GetTempDirectory() + "qovxml/escape.png"));
  EXPECT_FALSE(fs::exists(GetTempDirectory() + "escape.png"));
}

TEST(GetApkInfo, XapkManifestJson) {
  struct Case {
    const char* label;
    std::string json;
    std::string package, code, name;
  };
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
  EXPECT_EQ(without_table.result, kApkInfoLabelNotResolved);
  EXPECT_EQ(without_table.package, "com.example.built");
  EXPECT_EQ(without_table.label, "");
  EXPECT_EQ(without_table.icon, "");
}

TEST(GetApkInfo, ScratchFolderFollowsTheExactPath) {
  const std::string upper = TestDir() + "Pkg.APK";
  const std::string lower = TestDir() + "pkg.apk";
  fs::copy_file(APKREADER_FIXTURES "/fixture.apk", upper);
  fs::copy_file(APKREADER_FIXTURES "/fixture.apk", lower);
  EXPECT_EQ(Inspect(upper).package, "com.orvane.fixture");  // capitals take the APK road too
  EXPECT_EQ(Inspect(lower).package, "com.orvane.fixture");
  EXPECT_EQ(Inspect(lower).result, kApkInfoDone);
  std::vector<std::string> folders;
  for (const auto& entry : fs::directory_iterator(GetTempDirectory() + "qovxml"))
    folders.push_back(entry.path().filename().string());
  std::sort(folders.begin(), folders.end());
  std::vector<std::string> expected = {std::to_string(HashKey(upper)), std::to_string(HashKey(lower))};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(folders, expected);

  const std::string other = testsupport::WriteFile(TestDir() + "notes.txt", "text");
  Info info = Inspect(other);
  EXPECT_EQ(info.result, kApkInfoDone);
  EXPECT_EQ(info.package, "");
}

}  // namespace
