/*
 * Checks MovePath and CopyRegularFile. MovePath moves a file or merges a folder into an existing
 * one, both within one file system and, when /dev/shm is a different file system, across two.
 * CopyRegularFile replaces the target instead of writing through a link, keeps the source's mode
 * and modification time, and leaves no temporary file behind when it fails. Tests that need a
 * second file system skip when there is none.
 */
#include "platform/file_move.h"
#include "platform/temp_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/test_env.h"

using testsupport::ReadFile;
using testsupport::TestDir;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

// A scratch folder on another file system than the test folder, when there is one.
class OtherFileSystem {
 public:
  // /dev/shm is used only when its device differs from the test folder's; otherwise folder_ stays
  // empty and the tests that need it skip.
  OtherFileSystem() {
    std::string pattern = "/dev/shm/orvane-move-XXXXXX";
    struct stat shm, test;
    if (stat("/dev/shm", &shm) == 0 && stat(TestDir().c_str(), &test) == 0 && shm.st_dev != test.st_dev &&
        mkdtemp(pattern.data()) != nullptr)
      folder_ = pattern;
  }
  // The error_code overload keeps a failed cleanup from throwing out of the destructor.
  ~OtherFileSystem() {
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
};

// Moving onto an existing folder merges the two: a.txt replaces the old "old a", keep.txt stays,
// b.sh keeps mode 0750, the link keeps its relative target text, and the source is gone
// afterwards.
TEST(MovePath, MovesAcrossFileSystemsKeepingContentModesAndLinks) {
  OtherFileSystem other;
  if (other.folder().empty()) GTEST_SKIP() << "no second file system";
  const std::string src = TestDir() + "app";
  WriteFile(src + "/a.txt", "a");
  WriteFile(src + "/sub/b.sh", "#!/bin/sh\n");
  chmod((src + "/sub/b.sh").c_str(), 0750);
  fs::create_symlink("sub/b.sh", src + "/link");
  WriteFile(other.folder() + "/app/a.txt", "old a");
  WriteFile(other.folder() + "/app/keep.txt", "k");

  ASSERT_TRUE(platform::MovePath(src, other.folder() + "/app"));
  EXPECT_FALSE(fs::exists(src));
  const std::string dst = other.folder() + "/app";
  EXPECT_EQ(ReadFile(dst + "/a.txt"), "a");
  EXPECT_EQ(ReadFile(dst + "/keep.txt"), "k");
  EXPECT_EQ(ReadFile(dst + "/sub/b.sh"), "#!/bin/sh\n");
  EXPECT_EQ(fs::status(dst + "/sub/b.sh").permissions() & fs::perms::all, static_cast<fs::perms>(0750));
  EXPECT_EQ(fs::read_symlink(dst + "/link"), "sub/b.sh");

  const std::string file = WriteFile(TestDir() + "single.bin", "bytes");
  EXPECT_TRUE(platform::MovePath(file, other.folder() + "/single.bin"));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(ReadFile(other.folder() + "/single.bin"), "bytes");
}

// Across file systems a folder merges only into a real folder: never through a link to
// one, and never "onto" a file.
TEST(MovePath, AcrossFileSystemsNeverMergesThroughALinkOrOntoAFile) {
  OtherFileSystem other;
  if (other.folder().empty()) GTEST_SKIP() << "no second file system";
  const std::string sentinel = other.folder() + "/sentinel";
  fs::create_directory(sentinel);
  fs::create_directory_symlink(sentinel, other.folder() + "/link");
  const std::string src = TestDir() + "app";
  WriteFile(src + "/a.txt", "a");

  // The target is a link to a folder, so the call fails: nothing lands in the folder it points to,
  // and the source stays where it was.
  EXPECT_FALSE(platform::MovePath(src, other.folder() + "/link"));
  EXPECT_TRUE(fs::is_empty(sentinel));
  EXPECT_EQ(ReadFile(src + "/a.txt"), "a");

  const std::string empty = TestDir() + "empty";
  fs::create_directory(empty);
  const std::string file = WriteFile(other.folder() + "/file", "f");
  // An empty folder may not replace a file either; both are left unchanged.
  EXPECT_FALSE(platform::MovePath(empty, file));
  EXPECT_TRUE(fs::is_directory(empty));
  EXPECT_EQ(ReadFile(file), "f");
}

// A file in the source and a folder of the same name in the target both stay where they are and
// the call returns false, while fine.txt, which does not clash, still reaches the target.
TEST(MovePath, LeavesConflictingEntriesInPlaceAndReportsThem) {
  const std::string src = TestDir() + "src";
  WriteFile(src + "/clash", "file in source");
  WriteFile(src + "/fine.txt", "f");
  const std::string dst = TestDir() + "dst";
  WriteFile(dst + "/clash/inside.txt", "folder in target");

  EXPECT_FALSE(platform::MovePath(src, dst));
  EXPECT_EQ(ReadFile(src + "/clash"), "file in source");
  EXPECT_EQ(ReadFile(dst + "/clash/inside.txt"), "folder in target");
  EXPECT_EQ(ReadFile(dst + "/fine.txt"), "f");
}

// Both an existing subfolder and a new path inside the source are refused, and the source is left
// unchanged.
TEST(MovePath, RefusesAFolderIntoItsOwnSubtree) {
  const std::string src = TestDir() + "src";
  WriteFile(src + "/inner/x.txt", "x");
  EXPECT_FALSE(platform::MovePath(src, src + "/inner"));
  EXPECT_FALSE(platform::MovePath(src, src + "/new"));
  EXPECT_EQ(ReadFile(src + "/inner/x.txt"), "x");
}

TEST(CopyRegularFile, ReplacesALinkedTargetInsteadOfWritingThroughIt) {
  const std::string victim = WriteFile(TestDir() + "victim.txt", "precious");
  fs::create_symlink(victim, TestDir() + "target");
  const std::string src = WriteFile(TestDir() + "src.txt", "copy");
  // The modification time is set 48 hours back, so a copy that kept it is easy to tell apart from
  // a freshly written file.
  fs::last_write_time(src, fs::file_time_type::clock::now() - std::chrono::hours(48));
  chmod(src.c_str(), 0604);

  ASSERT_TRUE(platform::CopyRegularFile(src, TestDir() + "target"));
  // The victim's contents stay the same, so the link was replaced rather than followed.
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(TestDir() + "target"));
  EXPECT_EQ(ReadFile(TestDir() + "target"), "copy");
  EXPECT_EQ(fs::last_write_time(TestDir() + "target"), fs::last_write_time(src));
  EXPECT_EQ(fs::status(TestDir() + "target").permissions() & fs::perms::all, static_cast<fs::perms>(0604));
}

// A link as source fails with some nonzero error, and a folder as source fails with EINVAL. The
// loop then checks that no entry in the test folder has a temporary name of the kind
// CopyRegularFile creates.
TEST(CopyRegularFile, RefusesLinksAndFoldersAsSourceAndLeavesNoTemporaryFile) {
  fs::create_symlink(WriteFile(TestDir() + "real", "r"), TestDir() + "link");
  int error = 0;
  EXPECT_FALSE(platform::CopyRegularFile(TestDir() + "link", TestDir() + "out", &error));
  EXPECT_NE(error, 0);
  EXPECT_FALSE(platform::CopyRegularFile(TestDir(), TestDir() + "out", &error));
  EXPECT_EQ(error, EINVAL);
  EXPECT_FALSE(fs::exists(TestDir() + "out"));
  for (const auto& entry : fs::directory_iterator(TestDir()))
    EXPECT_FALSE(platform::IsOwnTemporaryName(entry.path().filename().string()));
}

}  // namespace
