/*
 * Checks the chain that turns an xpack: or elocal: URL into a decoded path, splits an xpack path
 * into archive and entry, and picks a MIME type from the entry's extension; it also checks the
 * scheme match. Each table row runs all three steps, so a failing row may point to any of them.
 */
#include "Orvane/browser/scheme_url.h"

#include <gtest/gtest.h>

namespace {

struct PackCase {
  const char* url;
  const char* archive;
  const char* entry;
  const char* mime;
};

// Lets gtest name a failing row by its URL instead of printing raw bytes.
void PrintTo(const PackCase& c, std::ostream* out) { *out << c.url; }

class XpackUrlTest : public ::testing::TestWithParam<PackCase> {};

TEST_P(XpackUrlTest, SplitsArchiveAndEntryAndFindsTheMimeType) {
  const PackCase& c = GetParam();
  // The query and fragment are dropped and escapes decoded before the split, as the ?v=3, #top and
  // %E4%B8%AD rows show.
  const auto location = SplitPackPath(SchemeUrlPath(c.url));
  ASSERT_TRUE(location.has_value());
  EXPECT_EQ(location->archive, c.archive);
  EXPECT_EQ(location->entry, c.entry);
  EXPECT_STREQ(MimeTypeForPath(location->entry), c.mime);
}

// The archive ends at the first .pack segment (x.pack/y.pack), a host is ignored, a bare archive
// gives an empty entry, and extensions match without case (app.JS).
INSTANTIATE_TEST_SUITE_P(
    Table, XpackUrlTest,
    ::testing::Values(
        PackCase{"xpack:///opt/app/ui.pack/html/index.html?v=3", "/opt/app/ui.pack", "html/index.html", "text/html"},
        PackCase{"xpack:///opt/app/ui.pack/html/index.html#top", "/opt/app/ui.pack", "html/index.html", "text/html"},
        PackCase{"xpack:///opt/app/ui.pack/a.css?x=1#y", "/opt/app/ui.pack", "a.css", "text/css"},
        PackCase{"xpack:///x.pack/y.pack/z.png", "/x.pack", "y.pack/z.png", "image/png"},
        PackCase{"xpack:///a/b.packed/ui.pack/app.JS", "/a/b.packed/ui.pack", "app.JS", "application/javascript"},
        PackCase{"xpack:///opt/%E4%B8%AD/ui.pack/%E4%B8%AD.txt", "/opt/中/ui.pack", "中.txt", "text/plain"},
        PackCase{"xpack:///opt/ui.pack/a+b%20c.json", "/opt/ui.pack", "a+b c.json", "application/json"},
        PackCase{"xpack:///opt/ui.pack/%zz.svg", "/opt/ui.pack", "zz.svg", "image/svg+xml"},
        PackCase{"xpack:///opt/ui.pack/LICENSE", "/opt/ui.pack", "LICENSE", "application/octet-stream"},
        PackCase{"xpack:///opt/ui.pack/module.wasm", "/opt/ui.pack", "module.wasm", "application/octet-stream"},
        PackCase{"xpack:///opt/ui.pack", "/opt/ui.pack", "", "application/octet-stream"},
        PackCase{"xpack://host/opt/ui.pack/i.ico", "/opt/ui.pack", "i.ico", "image/x-icon"}));

// A segment must end exactly in .pack, so ui.packed does not count; a .pack after '?' lies in the
// query, which is dropped before the split.
TEST(SchemeUrlTest, WithoutAPackSegmentThereIsNoArchive) {
  EXPECT_FALSE(SplitPackPath(SchemeUrlPath("xpack:///opt/app/html/index.html")));
  EXPECT_FALSE(SplitPackPath(SchemeUrlPath("xpack:///opt/ui.packed/index.html")));
  EXPECT_FALSE(SplitPackPath(SchemeUrlPath("xpack:///opt/app?x=/ui.pack/index.html")));
}

// Only '%' followed by two hex digits of either case is decoded, and '+' stays as it is. In
// 100%%41 the first '%' sees "%4" and is dropped, then %41 gives A.
TEST(SchemeUrlTest, PercentDecodingFollowsTheSchemeRules) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"%E4%B8%AD", "中"}, {"%e4%b8%ad", "中"}, {"%zz", "zz"}, {"a%", "a"}, {"a%4", "a4"},
      {"a+b", "a+b"},      {"%2F", "/"},         {"%25", "%"},  {"100%%41", "100A"},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentDecode(c.in), c.out) << c.in;
}

// The whole path comes back empty rather than cut short, for both schemes.
TEST(SchemeUrlTest, APathThatIsNotUtf8OrHoldsANulBecomesEmpty) {
  EXPECT_EQ(SchemeUrlPath("elocal:///tmp/%FF%FE.txt"), "");
  EXPECT_EQ(SchemeUrlPath("elocal:///tmp/%E4%B8.txt"), "");
  EXPECT_EQ(SchemeUrlPath("elocal:///tmp/note.txt%00.html"), "");
  EXPECT_EQ(SchemeUrlPath("xpack:///opt/app/ui.pack%00/x.pack/a.html"), "");
}

TEST(SchemeUrlTest, LocalPathsKeepTheirFolderDotsOutOfTheMimeType) {
  EXPECT_EQ(SchemeUrlPath("elocal:///home/u/a.b/readme"), "/home/u/a.b/readme");
  EXPECT_STREQ(MimeTypeForPath("/home/u/a.b/readme"), "application/octet-stream");
  EXPECT_STREQ(MimeTypeForPath("/home/u/photo.JPEG"), "image/jpeg");
}

TEST(SchemeUrlTest, SchemesCompareWithoutCase) {
  EXPECT_TRUE(IsUrlOfScheme("xpack:///a", "xpack"));
  EXPECT_TRUE(IsUrlOfScheme("XPack:///a", "xpack"));
  EXPECT_FALSE(IsUrlOfScheme("xpackx:///a", "xpack"));
  EXPECT_FALSE(IsUrlOfScheme("http://xpack/", "xpack"));
  EXPECT_FALSE(IsUrlOfScheme("xpack", "xpack"));
}

}  // namespace
