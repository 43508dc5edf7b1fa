/*
 * Tests ResourceZip, which reads named entries from a zip archive held in memory, and
 * LanguageFile, which parses "key = text" lines. The archives are built at run time with minizip.
 */
#include "toolkit/resources/resource_zip.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_env.h"

namespace {

// A zip archive made with minizip's writer, returned as bytes.
std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  // minizip writes to a file, so the archive goes to a fixed path under TestDir and is read back
  // as bytes.
  const std::string path = testsupport::TestDir() + "fixture.zip";
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  for (const auto& [name, content] : entries) {
    // Deflated, with no extra field and no comment, so each local header is 30 bytes plus the
    // name.
    zipOpenNewFileInZip64(zip, name.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                          Z_DEFAULT_COMPRESSION, 0);
    zipWriteInFileInZip(zip, content.data(), static_cast<unsigned>(content.size()));
    zipCloseFileInZip(zip);
  }
  zipClose(zip, nullptr);
  return testsupport::ReadFile(path);
}

ui::ResourceZip Over(const std::string& bytes) {
  return ui::ResourceZip(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

TEST(ResourceZip, ReadsEntriesByNameWithoutRegardToCase) {
  const std::string body(100000, 'x');
  const std::string bytes = MakeZip({{"resources/lang/zh_CN.txt", "A = 1"}, {"resources/big.bin", body}});
  const ui::ResourceZip zip = Over(bytes);
  EXPECT_EQ(zip.ReadEntry("resources/lang/zh_CN.txt"), std::optional<std::string>("A = 1"));
  EXPECT_EQ(zip.ReadEntry("RESOURCES/LANG/ZH_cn.TXT"), std::optional<std::string>("A = 1"));
  EXPECT_EQ(zip.ReadEntry("resources/big.bin"), std::optional<std::string>(body));
  // The second argument limits the entry's size: one byte under the body's 100000 gives nothing.
  EXPECT_EQ(zip.ReadEntry("resources/big.bin", body.size() - 1), std::nullopt);
  // A directory prefix is not an entry, and a name must be the full path.
  EXPECT_EQ(zip.ReadEntry("resources/lang"), std::nullopt);
  EXPECT_EQ(zip.ReadEntry("lang/zh_CN.txt"), std::nullopt);
}

TEST(ResourceZip, DamagedOrMissingArchivesGiveNothing) {
  std::string bytes = MakeZip({{"a.txt", std::string(5000, 'a')}});
  EXPECT_EQ(Over(std::string()).ReadEntry("a.txt"), std::nullopt);
  // Half the archive loses its central directory.
  EXPECT_EQ(Over(bytes.substr(0, bytes.size() / 2)).ReadEntry("a.txt"), std::nullopt);
  EXPECT_EQ(Over("not a zip archive at all").ReadEntry("a.txt"), std::nullopt);

  ASSERT_EQ(Over(bytes).ReadEntry("a.txt"), std::optional<std::string>(std::string(5000, 'a')));
  // A changed byte inside the compressed data fails the inflate or the CRC check.
  const std::size_t data_start = 30 + std::string("a.txt").size();
  bytes[data_start + 8] = static_cast<char>(bytes[data_start + 8] ^ 0x55);
  EXPECT_EQ(Over(bytes).ReadEntry("a.txt"), std::nullopt);
}

TEST(LanguageFile, ReadsKeyTextLines) {
  const ui::LanguageFile file(
      "\xEF\xBB\xBFSTRID_AI_PLATFORM = Lumora AI开发者平台\r\n"
      "; a comment = not a key\r\n"
      "# another = comment\n"
      "  STRID_SPACED\t=\t text with  inner  blanks  \n"
      "STRID_LINES = one\\r\\ntwo\\t\n"
      "STRID_EQUALS = a=b\n"
      "no equals sign here\n"
      " = no key\n"
      "STRID_EMPTY =\n"
      "STRID_TWICE = first\n"
      "STRID_TWICE = second");
  // The BOM and CR are dropped, lines starting with ';' or '#' are comments, and key and text are
  // trimmed while inner blanks stay. The escape \r\n is decoded but \t is not. Text runs from the
  // first '=', lines without '=' or without a key are dropped, and the later duplicate wins.
  const std::pair<const char*, const char*> cases[] = {
      {"STRID_AI_PLATFORM", "Lumora AI开发者平台"},
      {"STRID_SPACED", "text with  inner  blanks"},
      {"STRID_LINES", "one\r\ntwo\\t"},
      {"STRID_EQUALS", "a=b"},
      {"STRID_EMPTY", ""},
      {"STRID_TWICE", "second"},
      {"; a comment", ""},
      {"# another", ""},
      {"STRID_MISSING", ""},
      {"strid_ai_platform", ""},
  };
  for (const auto& [key, text] : cases) EXPECT_EQ(file.GetText(key), text) << key;
  // Six keys: AI_PLATFORM, SPACED, LINES, EQUALS, EMPTY and TWICE.
  EXPECT_EQ(file.size(), 6u);
}

}  // namespace
