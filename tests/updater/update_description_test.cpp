/*
 * Checks how update description text is parsed and how the description file is read from disk. The
 * parse test runs a table of JSON texts, each built from the required keys plus extra members. For
 * each text it compares how far the parse reached, the update type and the file type. One more
 * case checks the string fields of a full parse. The file test writes description files through
 * the updater fixture. It expects empty text for a file that is writable by others, too large, a
 * symlink, missing or a directory.
 */
#include "updater/update_description.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/test_env.h"
#include "tests/updater/updater_fixture.h"

namespace {

using Reached = UpdateDescription::Reached;

// The five keys every built case carries; the hand-written cases show that dropping one, or giving
// one a non-string value, reaches nothing.
constexpr char kRequired[] =
    R"("AppName":"A","AppVersionCode":"1.0.2.0","AppUrl":"http://127.0.0.1/p.zip","AppSize":"35","UpdateContent":"说明")";

// Extra members must start with a comma when present; With("") yields just the required keys
// inside braces.
std::string With(const std::string& more) { return std::string("{") + kRequired + more + "}"; }

TEST(ParseUpdateDescription, ReadsInOrderAndStopsAtTheFirstBadKey) {
  // When UpdateType or UpdateFileType is absent or null the expected values are 2 and "zip", so
  // those are the defaults. A number is cut to an int (3.9 gives 3, 1e12 gives 2147483647) and
  // true gives 1. A string or object there reaches nothing. A bad later key stops at kPage but
  // keeps values read before it, as UpdateType 1 survives a numeric UpdateFileType.
  const struct {
    std::string text;
    Reached reached;
    int update_type;
    std::string file_type;
  } cases[] = {
      {With(""), Reached::kAll, 2, "zip"},
      {With(R"(,"UpdateType":1,"UpdateFileType":"exe")"), Reached::kAll, 1, "exe"},
      {With(R"(,"UpdateType":null)"), Reached::kAll, 2, "zip"},
      {With(R"(,"UpdateType":3.9)"), Reached::kAll, 3, "zip"},
      {With(R"(,"UpdateType":1e12)"), Reached::kAll, 2147483647, "zip"},
      {With(R"(,"UpdateType":true)"), Reached::kAll, 1, "zip"},
      {With(R"(,"UpdateType":"1")"), Reached::kNothing, 2, "zip"},
      {With(R"(,"UpdateType":{})"), Reached::kNothing, 2, "zip"},
      {With(R"(,"domain":7)"), Reached::kPage, 2, "zip"},
      {With(R"(,"progress_name":null)"), Reached::kPage, 2, "zip"},
      {With(R"(,"UpdateType":1,"UpdateFileType":5)"), Reached::kPage, 1, "zip"},
      {With(R"(,"UpdateFileType":"ZIP","UrlType":"x","killprogress":[])"), Reached::kAll, 2, "ZIP"},
      {R"({"AppName":"A","AppVersionCode":"1","AppUrl":"u","AppSize":"1"})", Reached::kNothing, 2, "zip"},
      {R"({"AppName":"A","AppVersionCode":1,"AppUrl":"u","AppSize":"1","UpdateContent":""})", Reached::kNothing, 2,
       "zip"},
      {"", Reached::kNothing, 2, "zip"},
      {"[1]", Reached::kNothing, 2, "zip"},
      {With("") + "x", Reached::kNothing, 2, "zip"},
  };
  // Streaming the text after each expectation names the failing case.
  for (const auto& c : cases) {
    const UpdateDescription d = ParseUpdateDescription(c.text);
    EXPECT_EQ(d.reached, c.reached) << c.text;
    EXPECT_EQ(d.updateType, c.update_type) << c.text;
    EXPECT_EQ(d.updateFileType, c.file_type) << c.text;
  }
  // A full parse must keep each string exactly, non-ASCII content included.
  const UpdateDescription full = ParseUpdateDescription(With(R"(,"progress_name":"LumoraAiDev")"));
  EXPECT_EQ(full.appVersionCode, "1.0.2.0");
  EXPECT_EQ(full.appUrl, "http://127.0.0.1/p.zip");
  EXPECT_EQ(full.appSize, "35");
  EXPECT_EQ(full.updateContent, "说明");
  EXPECT_EQ(full.progressName, "LumoraAiDev");
}

TEST(ReadDescriptionFile, TakesTheUsersOwnSmallFileUpToItsFirstZero) {
  using testsupport::TestDir;
  const std::string text = With("");
  const std::string plain = updatertest::WriteDescription(text, "plain.tmp");
  EXPECT_EQ(ReadDescriptionFile(plain), text);
  // The length argument keeps the embedded NUL; the reader must stop there and drop the 8-byte
  // tail.
  const std::string zero = updatertest::WriteDescription(text + std::string("\0garbage", 8), "zero.tmp");
  EXPECT_EQ(ReadDescriptionFile(zero), text);

  const std::string shared = updatertest::WriteDescription(text, "shared.tmp");
  // Mode 0666 lets group and others write, which must make the reader refuse the file.
  chmod(shared.c_str(), 0666);
  EXPECT_EQ(ReadDescriptionFile(shared), "");
  // One byte past 1 MiB, 1048577 bytes, must be refused.
  const std::string big = updatertest::WriteDescription(std::string((1 << 20) + 1, ' '), "big.tmp");
  EXPECT_EQ(ReadDescriptionFile(big), "");
  // A symlink is refused even when it points at a valid description.
  std::filesystem::create_symlink(plain, TestDir() + "link.tmp");
  EXPECT_EQ(ReadDescriptionFile(TestDir() + "link.tmp"), "");
  EXPECT_EQ(ReadDescriptionFile(TestDir() + "missing.tmp"), "");
  // A directory path also gives empty text.
  EXPECT_EQ(ReadDescriptionFile(TestDir()), "");
}

}  // namespace
