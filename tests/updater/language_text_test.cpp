/*
 * Checks the updater's language texts against the packaged resources. Every bundled language must
 * load and fill its formatted keys, and chosen texts must match exactly. An unknown language name
 * falls back to zh_CN. FormatLanguageText must accept only a format with exactly one conversion
 * that matches the argument's type. The language setting is read from the updater's own ini file.
 */
#include "updater/language_text.h"

#include <gtest/gtest.h>

#include "common/settings/ini_file.h"
#include "common/misctools/misctools.h"
#include "tests/support/test_env.h"
#include "updater/updater_places.h"

namespace {

// These are the five languages the updater resources carry. Each one must supply every key the
// dialog uses.
const char* const kLanguages[] = {"zh_CN", "en_US", "zh_TW", "th_TH", "vi_VN"};

TEST(UpdaterLanguage, EveryLanguageFormatsItsTexts) {
  const ui::ResourceZip resources = UpdaterResources();
  for (const char* name : kLanguages) {
    const ui::LanguageFile language = LoadUpdaterLanguage(resources, name);
    // Each formatted key is given the argument type the dialog passes: a string for the version
    // and the size, a double for download progress and an int for the failure code. An empty
    // result means the format was refused.
    EXPECT_FALSE(FormatLanguageText(language.GetText("STRID_VERSION"), std::string("1.0.2.0")).empty()) << name;
    EXPECT_FALSE(FormatLanguageText(language.GetText("STRID_APP_SIZE"), std::string("35")).empty()) << name;
    EXPECT_FALSE(FormatLanguageText(language.GetText("STRID_UPDATE_DOWN"), 12.0).empty()) << name;
    EXPECT_FALSE(FormatLanguageText(language.GetText("STRID_DOWN_FAIL"), 23).empty()) << name;
    for (const char* key : {"STRID_APPEAR_VERSION", "STRID_UPDATE_MEMO", "STRID_UPDATE_NOW", "STRID_UPDATE_SKIP",
                            "STRID_UPDATA_SUCC", "STRID_UPDATE_OK", "STRID_RETRAY", "STRID_ALLREADY", "STRING_OK"}) {
      EXPECT_FALSE(language.GetText(key).empty()) << name << " " << key;
    }
  }
}

TEST(UpdaterLanguage, TextsOfTheLanguages) {
  const ui::ResourceZip resources = UpdaterResources();
  const ui::LanguageFile zh_cn = LoadUpdaterLanguage(resources, "zh_CN");
  const ui::LanguageFile en_us = LoadUpdaterLanguage(resources, "en_US");
  const ui::LanguageFile zh_tw = LoadUpdaterLanguage(resources, "zh_TW");
  // 42.4 is printed with no decimals and a width of 3, so it shows as " 42", while 100.0 fills the
  // whole width.
  EXPECT_EQ(FormatLanguageText(zh_cn.GetText("STRID_UPDATE_DOWN"), 42.4), "新版本正在下载( 42%),请稍候");
  // The blank flag of the English conversion prints the number with a leading blank.
  EXPECT_EQ(FormatLanguageText(zh_cn.GetText("STRID_UPDATE_DOWN"), 100.0), "新版本正在下载(100%),请稍候");
  EXPECT_EQ(FormatLanguageText(en_us.GetText("STRID_UPDATE_DOWN"), 42.4),
            "The new version is downloading ( 42%), please wait");
  EXPECT_EQ(FormatLanguageText(en_us.GetText("STRID_UPDATE_DOWN"), 100.0),
            "The new version is downloading ( 100%), please wait");
  EXPECT_EQ(FormatLanguageText(en_us.GetText("STRID_APP_SIZE"), std::string("35")), "New Version Size: 35 M");
  EXPECT_EQ(FormatLanguageText(zh_tw.GetText("STRID_DOWN_FAIL"), 404), "下載失敗（404）");
  // The en_US texts for these two keys are pinned exactly as the file holds them.
  EXPECT_EQ(en_us.GetText("STRID_RETRAY"), "重试");
  EXPECT_EQ(en_us.GetText("STRID_ALLREADY"), "当前已是最新版本");
  // A key with no text gives an empty string. The dialog test relies on this when it expects an
  // empty failure label in zh_TW.
  EXPECT_EQ(zh_tw.GetText("STRID_UPDATE_UNZIP_FAIL"), "");
  // A text that is read without formatting keeps its %s placeholder.
  EXPECT_EQ(LoadUpdaterLanguage(resources, "vi_VN").GetText("STRID_VERSION"), "Phiên bản: %s");
  EXPECT_EQ(LoadUpdaterLanguage(resources, "th_TH").GetText("STRING_OK"), "ตกลง");
  // A language the updater does not carry falls back to zh_CN.
  EXPECT_EQ(LoadUpdaterLanguage(resources, "de_DE").GetText("STRING_OK"), "确定");
  // A name shaped like a path is handled like any unknown language and falls back as well.
  EXPECT_EQ(LoadUpdaterLanguage(resources, "../lang").GetText("STRING_OK"), "确定");
}

TEST(FormatLanguageText, UsesOnlyFormatsWithOneMatchingConversion) {
  EXPECT_EQ(FormatLanguageText("v%s!", std::string("1")), "v1!");
  EXPECT_EQ(FormatLanguageText("%d%%", 5), "5%");
  EXPECT_EQ(FormatLanguageText("%-5d|", 5), "5    |");
  // 2.25 is exact in binary, and the expected 2.2 shows that this exact tie is not rounded up.
  EXPECT_EQ(FormatLanguageText("%.1f", 2.25), "2.2");
  // Each of these is refused with an int: a lone %s, two conversions, no conversion, %n, a length
  // modifier, a * width and a bare %.
  for (const char* bad : {"%s", "%d %d", "none", "%n", "%ld", "%*d", "%"}) {
    EXPECT_EQ(FormatLanguageText(bad, 7), "") << bad;
  }
  // A single conversion is refused as well when it does not match the argument's type.
  EXPECT_EQ(FormatLanguageText("%d", std::string("x")), "");
  EXPECT_EQ(FormatLanguageText("%s", 1.5), "");
}

TEST(GetLanguageSetting, ReadsTheUpdatersOwnSettings) {
  const std::string settings = UpdaterSettingsPath();
  // The settings file is global.ini in the torlane_vxm folder under the local app data directory.
  EXPECT_EQ(settings, GetLocalAppDataDirectory() + "torlane_vxm/global.ini");
  // When no settings file exists, the language is zh_CN.
  EXPECT_EQ(GetLanguageSetting(), "zh_CN");
  testsupport::WriteFile(settings, "[misc]\r\nlang = en_US\r\n");
  EXPECT_EQ(GetLanguageSetting(), "en_US");
  // A 40-character value reads back as only its first 31 characters.
  WriteIniString(settings, "misc", "lang", std::string(40, 'x'));
  EXPECT_EQ(GetLanguageSetting(), std::string(31, 'x'));
  WriteIniString(settings, "misc", "lang", "");
  // An empty value is returned as it is and is not replaced by zh_CN.
  EXPECT_EQ(GetLanguageSetting(), "");
}

}  // namespace
