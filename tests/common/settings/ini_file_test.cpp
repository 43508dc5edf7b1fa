/*
 * Checks reading and writing single INI keys. Read cases write one file per row and ask for a key
 * in section "misc" with default "default" and a buffer size. Write tests compare the file's bytes
 * before and after, to show that only the key's line changes and that line ends, encoding, file
 * mode and the lack of leftover files are kept. Utf16 builds UTF-16 files with a byte order mark
 * for these checks.
 */
#include "common/settings/ini_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/test_env.h"

namespace {

using testsupport::ReadFile;
using testsupport::TestDir;
using testsupport::WriteFile;

// Writes the byte order mark for the chosen order, then each 16-bit unit as two bytes, low byte
// first for little endian.
std::string Utf16(const std::u16string& text, bool little_endian) {
  std::string bytes = little_endian ? "\xFF\xFE" : "\xFE\xFF";
  for (char16_t unit : text) {
    const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
    bytes += little_endian ? low : high;
    bytes += little_endian ? high : low;
  }
  return bytes;
}

struct ReadCase {
  const char* name;
  std::string content;  // "<missing>" for no file
  std::string key;
  std::size_t buffer;
  std::string expected;
};

TEST(ReadIniStringTest, Table) {
  // The buffer counts a terminator: 32 keeps at most 31 characters, 4 cuts the default to "def",
  // and 0 gives "". Each "中" takes 3 bytes in UTF-8, so 31 characters of the 40 are 93 bytes. That
  // shows the cut counts characters, not bytes.
  const std::string forty(40, 'a');
  std::string forty_cjk;
  for (int i = 0; i < 40; ++i) forty_cjk += "中";
  // Only the first section with the name is searched, so a key in a second [misc] is not found.
  // The first of two equal keys wins, and quotes are stripped only when both ends match.
  const ReadCase cases[] = {
      {"missing file", "<missing>", "alias", 32, "default"},
      {"missing section", "[other]\nalias=x\n", "alias", 32, "default"},
      {"missing key", "[misc]\nchannel=x\n", "alias", 32, "default"},
      {"empty value", "[misc]\nalias=\n", "alias", 32, ""},
      {"plain", "[misc]\nalias=abc\n", "alias", 32, "abc"},
      {"case of section and key", "[MiSc]\nALIAS=abc\n", "alias", 32, "abc"},
      {"cut to 31", "[misc]\nalias=" + forty + "\n", "alias", 32, forty.substr(0, 31)},
      {"cut counts characters", "[misc]\nalias=" + forty_cjk + "\n", "alias", 32, forty_cjk.substr(0, 31 * 3)},
      {"default is cut too", "<missing>", "alias", 4, "def"},
      {"buffer 0", "[misc]\nalias=abc\n", "alias", 0, ""},
      {"no limit", "[misc]\nalias=" + std::string(1000, 'p') + "\n", "alias", kIniNoLimit, std::string(1000, 'p')},
      {"utf-8 bom", "\xEF\xBB\xBF[misc]\nalias=bom\n", "alias", 32, "bom"},
      {"crlf", "[misc]\r\nalias=crlf\r\nx=y\r\n", "alias", 32, "crlf"},
      {"no final line end", "[misc]\nalias=last", "alias", 32, "last"},
      {"blanks trimmed", "  [ misc ]  \n\t alias \t=  spaced value \t\n", "alias", 32, "spaced value"},
      {"double quotes", "[misc]\nalias=\" quoted \"\n", "alias", 32, " quoted "},
      {"single quotes", "[misc]\nalias='q'\n", "alias", 32, "q"},
      {"unmatched quotes stay", "[misc]\nalias=\"q'\n", "alias", 32, "\"q'"},
      {"equals in value", "[misc]\nalias=a=b\n", "alias", 32, "a=b"},
      {"first section counts", "[misc]\nx=1\n[misc]\nalias=second\n", "alias", 32, "default"},
      {"first key counts", "[misc]\nalias=one\nalias=two\n", "alias", 32, "one"},
      {"other section's key", "[other]\nalias=no\n[misc]\nalias=yes\n", "alias", 32, "yes"},
      {"line without equals", "[misc]\nalias\n", "alias", 32, "default"},
      {"commented key", "[misc]\n;alias=no\n", "alias", 32, "default"},
      {"utf-16le bom", Utf16(u"[misc]\r\nalias=中文\r\n", true), "alias", 32, "中文"},
      {"utf-16be bom", Utf16(u"[misc]\nalias=be\n", false), "alias", 32, "be"},
  };
  for (const ReadCase& c : cases) {
    const std::string path = TestDir() + "read.ini";
    // The file from the row before is removed, so "<missing>" rows really have no file.
    std::filesystem::remove(path);
    if (c.content != "<missing>") WriteFile(path, c.content);
    EXPECT_EQ(ReadIniString(path, "misc", c.key, "default", c.buffer), c.expected) << c.name;
  }
}

TEST(ReadIniStringTest, UnreadablePathGivesDefault) {
  // A folder with the ini's name cannot be read as a file and gives the default.
  std::filesystem::create_directories(TestDir() + "folder.ini");
  EXPECT_EQ(ReadIniString(TestDir() + "folder.ini", "misc", "alias", "def", 32), "def");
}

// Each write test works on settings/global.ini; SetUp makes the folder but not the file.
class WriteIniStringTest : public ::testing::Test {
 protected:
  std::string path_ = TestDir() + "settings/global.ini";

  void SetUp() override { std::filesystem::create_directories(TestDir() + "settings"); }

  // Only the .ini file itself is left in the folder: no temporary files.
  void ExpectNoLeftovers() {
    std::size_t entries = 0;
    // Counts every entry, so any temporary file left beside the ini makes the count greater than
    // 1.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(TestDir() + "settings")) ++entries;
    EXPECT_EQ(entries, 1u);
  }
};

// Section and key match without regard to case. The matched line is rewritten with the key as
// given, with no blanks, and keeps its CRLF. The same key in [first], the spacing of other lines
// and a last line with no line end stay untouched.
TEST_F(WriteIniStringTest, ChangesExactlyTheKeysLine) {
  const std::string before =
      "; comment line\r\n"
      "[first]\r\n"
      "project_path=not this one\r\n"
      "\r\n"
      "[MISC]\r\n"
      "  Project_Path = old value  \r\n"
      "other=kept  as is \r\n"
      "[last]\n"
      "x=\"y\"";
  const std::string after =
      "; comment line\r\n"
      "[first]\r\n"
      "project_path=not this one\r\n"
      "\r\n"
      "[MISC]\r\n"
      "project_path=/home/u/Documents/\r\n"
      "other=kept  as is \r\n"
      "[last]\n"
      "x=\"y\"";
  WriteFile(path_, before);
  ASSERT_TRUE(WriteIniString(path_, "misc", "project_path", "/home/u/Documents/"));
  EXPECT_EQ(ReadFile(path_), after);
  EXPECT_EQ(ReadIniString(path_, "misc", "project_path", "", kIniNoLimit), "/home/u/Documents/");
  ExpectNoLeftovers();
}

TEST_F(WriteIniStringTest, AddsAMissingKeyAtTheEndOfItsSection) {
  WriteFile(path_, "[misc]\nalias=a\n\n[other]\nk=v\n");
  ASSERT_TRUE(WriteIniString(path_, "misc", "project_path", "/p/"));
  // The new key goes after the section's last key, before the blank line that ends it.
  EXPECT_EQ(ReadFile(path_), "[misc]\nalias=a\nproject_path=/p/\n\n[other]\nk=v\n");
}

TEST_F(WriteIniStringTest, AddsAMissingSectionAtTheEnd) {
  WriteFile(path_, "[other]\r\nk=v");
  ASSERT_TRUE(WriteIniString(path_, "misc", "project_path", "/p/"));
  // The file's CRLF style is reused: the last line gets its missing line end, then the new section
  // and key are appended.
  EXPECT_EQ(ReadFile(path_), "[other]\r\nk=v\r\n[misc]\r\nproject_path=/p/\r\n");
}

TEST_F(WriteIniStringTest, CreatesAMissingFileButNeverTheFolder) {
  ASSERT_TRUE(WriteIniString(path_, "misc", "project_path", "/p/"));
  // A new file is written with "\n" line ends.
  EXPECT_EQ(ReadFile(path_), "[misc]\nproject_path=/p/\n");
  ExpectNoLeftovers();

  const std::string elsewhere = TestDir() + "missing/global.ini";
  // A missing folder makes the write fail, and the folder is not created.
  EXPECT_FALSE(WriteIniString(elsewhere, "misc", "project_path", "/p/"));
  EXPECT_FALSE(std::filesystem::exists(TestDir() + "missing"));
}

TEST_F(WriteIniStringTest, RefusesLineBreaks) {
  const std::string before = "[misc]\nproject_path=/old/\n";
  WriteFile(path_, before);
  // A line break or NUL byte in section, key or value, or an empty key, fails the write and leaves
  // the file byte for byte as it was.
  EXPECT_FALSE(WriteIniString(path_, "misc", "project_path", "/new/\n[evil]"));
  EXPECT_FALSE(WriteIniString(path_, "misc", "project_path", "/new/\r"));
  EXPECT_FALSE(WriteIniString(path_, "misc", "project_path\nx", "/new/"));
  EXPECT_FALSE(WriteIniString(path_, "mi\nsc", "project_path", "/new/"));
  EXPECT_FALSE(WriteIniString(path_, "misc", std::string("a\0b", 3), "/new/"));
  EXPECT_FALSE(WriteIniString(path_, "misc", "", "/new/"));
  EXPECT_EQ(ReadFile(path_), before);
  ExpectNoLeftovers();
}

TEST_F(WriteIniStringTest, ValuesReadBackAsWritten) {
  // Each value must read back exactly, even with blanks at its ends, quotes, or "=", which the
  // reader would otherwise trim or strip.
  for (const std::string value : {"", "plain", " leading and trailing ", "\"quoted\"", "'single'", "a=b", "中文 😀",
                                  "D:\\data\\"}) {
    ASSERT_TRUE(WriteIniString(path_, "misc", "project_path", value)) << value;
    EXPECT_EQ(ReadIniString(path_, "misc", "project_path", "default", kIniNoLimit), value);
  }
}

TEST_F(WriteIniStringTest, KeepsTheFilesEncodingAndMode) {
  // A UTF-16 little-endian file stays in that encoding after a write, and the CRLF and the other
  // key are kept.
  WriteFile(path_, Utf16(u"[misc]\r\nalias=中\r\nproject_path=old\r\n", true));
  chmod(path_.c_str(), 0640);
  ASSERT_TRUE(WriteIniString(path_, "misc", "project_path", "新"));
  EXPECT_EQ(ReadFile(path_), Utf16(u"[misc]\r\nalias=中\r\nproject_path=新\r\n", true));
  struct stat info {};
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  // The mask 07777 drops the file-type bits, so this compares only the permission bits set by
  // chmod.
  EXPECT_EQ(info.st_mode & 07777, 0640u);

  // A UTF-8 byte order mark is kept as well.
  WriteFile(path_, "\xEF\xBB\xBF[misc]\nproject_path=old\n");
  ASSERT_TRUE(WriteIniString(path_, "misc", "project_path", "new"));
  EXPECT_EQ(ReadFile(path_), "\xEF\xBB\xBF[misc]\nproject_path=new\n");
}

}  // namespace
