// The shared checker of outside names that become paths: names, relative paths, and
// joins that must stay inside their folder even through links.

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/pathcheck/safe_path.h"
#include "tests/support/test_env.h"

namespace {

using testsupport::TestDir;

// Each backslash becomes one slash, so a doubled backslash gives two slashes and is not merged.
TEST(SafePath, BackslashesBecomeSlashes) {
  EXPECT_EQ(ToForwardSlashes("a\\b/c\\\\d"), "a/b/c//d");
  EXPECT_EQ(ToForwardSlashes(""), "");
}

// A name must be a single non-empty path part. "." and ".." are refused but "..x" is allowed.
// Either separator, a NUL byte or the invalid byte pair is refused, while valid multi-byte UTF-8
// is accepted.
TEST(SafePath, SingleNames) {
  struct Case {
    std::string name;
    bool safe;
  };
  const Case cases[] = {
      {"com.demo.app", true}, {"3", true},          {"-1", true},         {"task.json", true},
      {"名字", true},          {"..x", true},        {"", false},          {".", false},
      {"..", false},          {"a/b", false},       {"a\\b", false},      {"/abs", false},
      {"\\", false},          {std::string("a\0b", 3), false},           {"\xff\xfe", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSafeName(c.name), c.safe) << c.name;
}

TEST(SafePath, RelativePaths) {
  struct Case {
    std::string path;
    bool safe;
  };
  // Both separators, and a mix of them, count. "./a" is accepted, but any ".." part is refused,
  // even one that would stay inside. Empty parts from "//" or from a trailing separator are
  // refused too.
  const Case cases[] = {
      {"a.json", true},        {"sub/dir/a.json", true}, {"sub\\dir\\a.json", true}, {"sub\\dir/a.json", true},
      {"./a", true},           {"a..b/c", true},         {"", false},               {"/etc/passwd", false},
      {"\\etc\\passwd", false}, {"../x", false},          {"a/../../x", false},      {"a\\..\\x", false},
      {"a//b", false},         {"a/", false},            {"a\\", false},            {"..", false},
      {std::string("a/\0/b", 5), false},                  {"a/\xc0\xaf", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSafeRelativePath(c.path), c.safe) << c.path;
}

TEST(SafePath, JoinKeepsTheFolderAndConvertsSeparators) {
  const std::string folder = TestDir() + "store";
  std::filesystem::create_directories(folder);
  // Backslashes become slashes, and a folder that already ends in a slash does not get a second
  // one.
  EXPECT_EQ(JoinUnderFolder(folder, "a\\b/c.txt"), folder + "/a/b/c.txt");
  EXPECT_EQ(JoinUnderFolder(folder + "/", "x"), folder + "/x");
  // Folders that do not exist yet are judged as written.
  EXPECT_EQ(JoinUnderFolder(TestDir() + "missing/store", "new/x"), TestDir() + "missing/store/new/x");
  // Paths that escape the folder, absolute paths and an empty folder all give a false result.
  EXPECT_FALSE(JoinUnderFolder(folder, "../store2/x"));
  EXPECT_FALSE(JoinUnderFolder(folder, "/tmp/x"));
  EXPECT_FALSE(JoinUnderFolder("", "x"));
}

TEST(SafePath, LinksLeadingOutOfTheFolderAreRefused) {
  const std::string folder = TestDir() + "store";
  const std::string outside = TestDir() + "sentinel";
  std::filesystem::create_directories(folder + "/inner");
  std::filesystem::create_directories(outside);
  ASSERT_EQ(symlink(outside.c_str(), (folder + "/out").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/file").c_str(), (folder + "/out-file").c_str()), 0);
  ASSERT_EQ(symlink((folder + "/inner").c_str(), (folder + "/in").c_str()), 0);
  ASSERT_EQ(symlink((folder + "/nowhere").c_str(), (folder + "/dangling").c_str()), 0);

  // Links inside the folder are resolved. One that points outside is refused even with more path
  // behind it, while a link to a subfolder inside is accepted.
  EXPECT_FALSE(JoinUnderFolder(folder, "out/x.txt"));
  EXPECT_FALSE(JoinUnderFolder(folder, "out\\deeper\\x.txt"));
  EXPECT_FALSE(JoinUnderFolder(folder, "out-file"));
  // A dangling link would be followed by a write: its target cannot be judged.
  EXPECT_FALSE(JoinUnderFolder(folder, "dangling"));
  EXPECT_TRUE(JoinUnderFolder(folder, "in/x.txt"));
  EXPECT_TRUE(JoinUnderFolder(folder, "inner/new/x.txt"));
}

TEST(SafePath, FolderReachedThroughALinkStillCounts) {
  const std::string real = TestDir() + "real";
  std::filesystem::create_directories(real + "/store");
  ASSERT_EQ(symlink(real.c_str(), (TestDir() + "alias").c_str()), 0);
  // The result keeps the alias as written, while the check compares resolved paths. "storeX"
  // shares the text prefix but is not under "store". "/" contains everything, and a relative
  // folder is refused.
  EXPECT_EQ(JoinUnderFolder(TestDir() + "alias/store", "a/b"), TestDir() + "alias/store/a/b");
  EXPECT_TRUE(StaysUnderFolder(TestDir() + "alias/store", real + "/store/a"));
  EXPECT_FALSE(StaysUnderFolder(TestDir() + "alias/store", real + "/storeX"));
  EXPECT_TRUE(StaysUnderFolder("/", TestDir()));
  EXPECT_FALSE(StaysUnderFolder("relative", TestDir()));
}

}  // namespace
