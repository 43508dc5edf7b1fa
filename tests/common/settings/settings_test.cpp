/*
 * Checks the settings layer. It reads keys of the [misc] section from init.ini in an install
 * folder, with built-in defaults and length limits. It reads and writes a project path in
 * global.ini inside a per-user folder named by the alias. Alias and channel stay in effect for the
 * whole process once read. The tests point the per-user folder at ConfigDir and compare exact
 * paths and file contents.
 */
#include "common/settings/settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/test_env.h"

namespace {

using testsupport::ReadFile;
using testsupport::TestDir;
using testsupport::WriteFile;

// The per-user folders lie in the test's own XDG_CONFIG_HOME.
std::string ConfigDir() { return TestDir() + "config/"; }

// An install folder of its own, holding the given "init.ini" (none when empty).
std::string AppFolder(const std::string& init_ini = "") {
  // Every call uses the same folder, and an empty init_ini leaves any existing init.ini alone.
  const std::string folder = TestDir() + "app/";
  std::filesystem::create_directories(folder);
  if (!init_ini.empty()) WriteFile(folder + "init.ini", init_ini);
  return folder;
}

TEST(SettingsTest, DefaultsWithoutInitIni) {
  const std::string app = AppFolder();
  EXPECT_EQ(ReadAliasSetting(app), "lumoraaipf");
  EXPECT_EQ(ReadUploadMethodSetting(app), "default");
  EXPECT_EQ(ReadChannelSetting(app), "lumoradeveloper");
  // The alias and "/global.ini" are appended to the given folder as they are, so a folder ending
  // in "/" gives a double slash.
  EXPECT_EQ(GetGlobalIniPath("/x/"), "/x//lumoraaipf/global.ini");
}

TEST(SettingsTest, InitIniLiesInTheFolderWithOneSeparator) {
  // A separator is added only when the folder does not already end in one.
  EXPECT_EQ(InitIniPath("/opt/app/"), "/opt/app/init.ini");
  EXPECT_EQ(InitIniPath("/opt/app"), "/opt/app/init.ini");
  EXPECT_EQ(InitIniPath("/"), "/init.ini");
}

TEST(SettingsTest, ReadsTheMiscSection) {
  // Blanks around values are trimmed and the double quotes around "beta" are stripped.
  const std::string app = AppFolder("[misc]\nalias=orvane2\nupload_method = qiniu \nchannel=\"beta\"\n");
  EXPECT_EQ(ReadAliasSetting(app), "orvane2");
  EXPECT_EQ(ReadUploadMethodSetting(app), "qiniu");
  EXPECT_EQ(ReadChannelSetting(app), "beta");
}

TEST(SettingsTest, LongValuesAreCut) {
  const std::string app = AppFolder("[misc]\nalias=" + std::string(40, 'a') + "\nupload_method=" + std::string(40, 'u') +
                                    "\nchannel=" + std::string(70, 'c') + "\n");
  // The limits fit ReadIniString buffers of 32 and 64: 31 characters for alias and upload method,
  // 63 for channel.
  EXPECT_EQ(ReadAliasSetting(app), std::string(31, 'a'));
  EXPECT_EQ(ReadUploadMethodSetting(app), std::string(31, 'u'));
  EXPECT_EQ(ReadChannelSetting(app), std::string(63, 'c'));
}

// Each read keeps what it found: a later read without the key keeps the earlier value.
TEST(SettingsTest, AliasAndChannelAreProcessWide) {
  const std::string app = AppFolder("[misc]\nalias=first\nchannel=store\n");
  EXPECT_EQ(ReadAliasSetting(app), "first");
  EXPECT_EQ(ReadChannelSetting(app), "store");
  EXPECT_EQ(GetGlobalIniPath("/cfg/"), "/cfg//first/global.ini");
  std::filesystem::remove(app + "init.ini");
  // Once the file is gone, alias and channel keep the values read before, while the upload method
  // returns to its default.
  EXPECT_EQ(ReadAliasSetting(app), "first");
  EXPECT_EQ(ReadChannelSetting(app), "store");
  EXPECT_EQ(ReadUploadMethodSetting(app), "default");
}

TEST(SettingsTest, UnsafeAliasCountsAsMissing) {
  // The last entry unquotes to an empty alias. Every entry fails the name check and gives the
  // default alias.
  for (const std::string alias : {"", "/", "\\", "..", ".", "a/b", "a\\b", "../x", "\xff\xfe", "\"\""}) {
    const std::string app = AppFolder("[misc]\nalias=" + alias + "\n");
    EXPECT_EQ(ReadAliasSetting(app), "lumoraaipf") << alias;
  }
}

TEST(SettingsTest, AliasNamesThePerUserFolder) {
  ASSERT_EQ(ReadAliasSetting(AppFolder("[misc]\nalias=abc\n")), "abc");
  EXPECT_EQ(GetGlobalIniPath(ConfigDir()), ConfigDir() + "/abc/global.ini");
  ASSERT_FALSE(std::filesystem::exists(ConfigDir() + "abc"));
  // Reading the project path creates the alias's per-user folder, even though no global.ini
  // exists.
  EXPECT_EQ(ReadProjectPathSetting(), "");
  EXPECT_TRUE(std::filesystem::is_directory(ConfigDir() + "abc"));
}

TEST(SettingsTest, ProjectPathWithoutTheKeyIsEmpty) {
  // A global.ini that lacks the key also reads as empty.
  WriteFile(ConfigDir() + "lumoraaipf/global.ini", "[misc]\nother=1\n");
  EXPECT_EQ(ReadProjectPathSetting(), "");
}

TEST(SettingsTest, ProjectPathRoundTrip) {
  EXPECT_EQ(ReadProjectPathSetting(), "");  // creates the folder
  const std::string long_path = "/" + std::string(500, 'd') + "/";
  // The 502-character path is longer than any of the init.ini limits, so the project path must be
  // read with no limit. The final file holds only the section and the last value written.
  for (const std::string value : {"/home/u/Documents/", "D:\\data\\", "/数据/项目/", long_path.c_str()}) {
    ASSERT_TRUE(WriteProjectPathSetting(value));
    EXPECT_EQ(ReadProjectPathSetting(), value);
  }
  EXPECT_EQ(ReadFile(ConfigDir() + "lumoraaipf/global.ini"), "[misc]\nproject_path=" + long_path + "\n");
}

TEST(SettingsTest, WritingNeedsThePerUserFolder) {
  // Without an earlier read to create the per-user folder, the write fails and does not create it.
  EXPECT_FALSE(WriteProjectPathSetting("/p/"));
  EXPECT_FALSE(std::filesystem::exists(ConfigDir() + "lumoraaipf"));
}

}  // namespace
