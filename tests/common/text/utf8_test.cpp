/*
 * Checks the UTF-8 helpers: strict validity, which rejects overlong forms, surrogates, values
 * above U+10FFFF and cut or stray bytes. Also covered are cutting to a count of UTF-16 units
 * without splitting a code point, conversion both ways with replacement of bad input, and case
 * folding limited to ASCII.
 */
#include "common/text/utf8.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf8Test, Validity) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"é中😀", true},
      {"\xc0\x80", false},          // overlong NUL
      {"\xe0\x80\xaf", false},      // overlong "/"
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xe4\xb8", false},          // cut sequence
      {"a\x80", false},             // stray continuation byte
      {"\xff", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(IsValidUtf8(text), valid) << text;
}

// Each invalid byte counts as one unit, so "é" plus a cut sequence at 2 units keeps "é" and the
// sequence's first byte.
TEST(Utf8Test, CutCountsUtf16UnitsAtCodePointBoundaries) {
  struct Case {
    std::string text;
    std::size_t units;
    std::string cut;
  };
  const Case cases[] = {
      {"abcdef", 3, "abc"},
      {"abc", 10, "abc"},
      {"abc", 0, ""},
      {"中文字符", 2, "中文"},
      {"a😀b", 2, "a"},    // the emoji needs two units
      {"a😀b", 3, "a😀"},
      {"a\xff\xfe" "b", 3, "a\xff\xfe"},  // invalid bytes count one unit each
      {"é\xe4\xb8", 2, "é\xe4"},
  };
  for (const Case& c : cases) EXPECT_EQ(CutToUtf16Units(c.text, c.units), c.cut) << c.text << " " << c.units;
}

TEST(Utf8Test, Utf16Conversions) {
  EXPECT_EQ(Utf16ToUtf8(u"a中😀"), "a中😀");
  EXPECT_EQ(Utf8ToUtf16("a中😀"), u"a中😀");
  // Unpaired surrogates, high or low, and invalid UTF-8 bytes each become one U+FFFD rather than
  // being dropped.
  EXPECT_EQ(Utf16ToUtf8(std::u16string(u"x") + char16_t(0xD800) + u"y"), "x\xef\xbf\xbdy");
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xDC00))), "\xef\xbf\xbd");
  EXPECT_EQ(Utf8ToUtf16("x\xffy"), u"x\xFFFDy");
}

TEST(Utf8Test, AsciiCaseFolding) {
  EXPECT_EQ(ToLowerAscii("MiSc-ÄÖ"), "misc-ÄÖ");
  EXPECT_TRUE(EqualsIgnoreAsciiCase("Project_Path", "project_PATH"));
  EXPECT_TRUE(EqualsIgnoreAsciiCase("", ""));
  EXPECT_FALSE(EqualsIgnoreAsciiCase("alias", "aliases"));
  EXPECT_FALSE(EqualsIgnoreAsciiCase("É", "é"));  // only ASCII folds
  // '[' and '{' differ by the same bit as upper and lower letters, so folding must touch letters
  // only.
  EXPECT_FALSE(EqualsIgnoreAsciiCase("a[", "A{"));
}

}  // namespace
