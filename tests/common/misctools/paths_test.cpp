/*
 * Tests the path and file-tree helpers: splitting paths on either separator, creating and deleting
 * folder trees, copying folders, listing matching files, moving files and folders, and making
 * unique temporary files. Many tests build a tree under the test directory, often with symbolic
 * links aiming at a sentinel folder outside it, then check both the result and that nothing beyond
 * the tree changed. The string helpers report failure by returning false and leaving their output
 * alone, which the case tables check by presetting that output.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/misctools/misctools.h"
#include "tests/support/test_env.h"

using testsupport::ReadFile;
using testsupport::TestDir;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

// One row of a path table: the input, the expected return value, and the expected output when that
// value is true.
struct PathCase {
  const char* path;
  bool ok;
  const char* out;
};

TEST(GetParentDirectory, TakesPathUpToLastSeparatorButNeverTheFirstCharacter) {
  // Backslash and slash both count as separators. "/x" fails because its only separator is the
  // first character, and "/dir/" gives itself since its last separator is at the end.
  const PathCase cases[] = {
      {"/dir/file", true, "/dir/"},   {"/dir/", true, "/dir/"},  {"a\\b\\c.txt", true, "a\\b\\"},
      {"a/b\\c", true, "a/b\\"},      {"x", false, ""},          {"/x", false, ""},
      {"", false, ""},               {"name", false, ""},
  };
  for (const PathCase& c : cases) {
    // Preset so a failed call can be shown to leave the output unchanged.
    std::string out = "untouched";
    EXPECT_EQ(GetParentDirectory(c.path, out), c.ok) << c.path;
    EXPECT_EQ(out, c.ok ? c.out : "untouched") << c.path;
  }
}

TEST(GetFileNameFromPath, TakesTextAfterTheLastOfEitherSeparator) {
  const PathCase cases[] = {
      {"a/b\\c.txt", true, "c.txt"}, {"a\\b/c.txt", true, "c.txt"}, {"/dir/", false, ""},
      {"dir\\", false, ""},          {"bare.txt", true, "bare.txt"}, {"", false, ""},
  };
  for (const PathCase& c : cases) {
    std::string out = "untouched";
    EXPECT_EQ(GetFileNameFromPath(c.path, out), c.ok) << c.path;
    EXPECT_EQ(out, c.ok ? c.out : "untouched") << c.path;
  }
}

TEST(CreateDirectoryTree, CreatesAllLevelsAndIsTrueAgainWhenPresent) {
  const std::string path = TestDir() + "a/b/c";
  EXPECT_TRUE(CreateDirectoryTree(path));
  EXPECT_TRUE(fs::is_directory(path));
  // Calling again on an existing tree, with or without a trailing separator, still succeeds.
  EXPECT_TRUE(CreateDirectoryTree(path));
  EXPECT_TRUE(CreateDirectoryTree(path + "/"));
}

TEST(CreateDirectoryTree, IsFalseWhenNoFolderCanExistThere) {
  const std::string file = WriteFile(TestDir() + "plain", "x");
  // A file in the way blocks the path itself and everything below it; the empty path also fails.
  EXPECT_FALSE(CreateDirectoryTree(file));
  EXPECT_FALSE(CreateDirectoryTree(file + "/below/deeper"));
  EXPECT_FALSE(CreateDirectoryTree(""));
}

TEST(DeleteDirectoryTree, RemovesLinksButNeverWhatTheyPointTo) {
  const std::string sentinel = TestDir() + "sentinel/";
  WriteFile(sentinel + "keep.txt", "keep");
  const std::string tree = TestDir() + "tree/";
  WriteFile(tree + "f.txt", "1");
  WriteFile(tree + "sub/g.txt", "2");
  // One link to a folder inside a subfolder and one link to a file at the top, both aiming at the
  // sentinel.
  fs::create_directory_symlink(sentinel, tree + "sub/to_sentinel");
  fs::create_symlink(sentinel + "keep.txt", tree + "to_file");

  EXPECT_TRUE(DeleteDirectoryTree(tree));
  // symlink_status does not follow links, so this checks that the tree's own entry is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(TestDir() + "tree")));
  // The sentinel file survives, so neither link was followed during deletion.
  EXPECT_EQ(ReadFile(sentinel + "keep.txt"), "keep");
}

// The walk holds one descriptor whatever the depth: a tree far deeper than the
// descriptors the process may open is still removed whole.
TEST(DeleteDirectoryTree, RemovesTreesDeeperThanTheOpenDescriptorLimit) {
  constexpr int kDepth = 1500;
  const std::string tree = TestDir() + "deep";
  ASSERT_EQ(mkdir(tree.c_str(), 0700), 0);
  int fd = open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Each level is made relative to the descriptor of the level above, so building also holds one
  // descriptor at a time; a file every 100 levels gives the walk files to unlink as well as
  // folders.
  for (int level = 0; level < kDepth && fd >= 0; ++level) {
    if (level % 100 == 0) close(openat(fd, "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    mkdirat(fd, "d", 0700);
    const int below = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = below;
  }
  ASSERT_GE(fd, 0);
  close(fd);

  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlim_t old_soft_limit = limit.rlim_cur;
  // With the soft limit at 64, a walk keeping one descriptor per level of 1500 would run out long
  // before the bottom.
  limit.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  const bool removed = DeleteDirectoryTree(tree);
  // Restored before any assertion, so a failure cannot leave later tests short of descriptors.
  limit.rlim_cur = old_soft_limit;
  setrlimit(RLIMIT_NOFILE, &limit);
  EXPECT_TRUE(removed);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
}

TEST(DeleteDirectoryTree, OfALinkToAFolderRemovesOnlyTheLink) {
  const std::string sentinel = TestDir() + "sentinel";
  WriteFile(sentinel + "/keep.txt", "keep");
  // Folder paths usually end with a separator; that must not lead into the link.
  for (const std::string name : {"link", "link/", "link//"}) {
    // The link is recreated on each pass because the previous pass removed it.
    fs::create_directory_symlink(sentinel, TestDir() + "link");
    EXPECT_TRUE(DeleteDirectoryTree(TestDir() + name)) << name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(TestDir() + "link"))) << name;
    EXPECT_EQ(ReadFile(sentinel + "/keep.txt"), "keep") << name;
  }
}

TEST(DeleteDirectoryTree, TakesAFolderWithOrWithoutTrailingSeparators) {
  for (const std::string name : {"tree", "tree/", "tree//"}) {
    // Rebuilt on each pass because the previous pass deleted it.
    WriteFile(TestDir() + "tree/sub/f.txt", "f");
    EXPECT_TRUE(DeleteDirectoryTree(TestDir() + name)) << name;
    EXPECT_FALSE(fs::exists(TestDir() + "tree")) << name;
  }
}

TEST(DeleteDirectoryTree, IsFalseForMissingFoldersAndFiles) {
  EXPECT_FALSE(DeleteDirectoryTree(TestDir() + "missing"));
  const std::string file = WriteFile(TestDir() + "file", "x");
  // A plain file is not a folder: the call fails and the file stays.
  EXPECT_FALSE(DeleteDirectoryTree(file));
  EXPECT_TRUE(fs::exists(file));
}

TEST(CopyFolder, CopiesTheTreeOverwritingFilesAndSkippingLinks) {
  const std::string src = TestDir() + "src/";
  // The target's parent does not exist yet, and the target already holds one file to overwrite and
  // one the source lacks.
  const std::string dst = TestDir() + "out/dst/";
  WriteFile(src + "a.txt", "new a");
  WriteFile(src + "deep/er/b.bin", std::string("\0\1\2", 3));
  fs::create_directory(src + "empty");
  chmod((src + "a.txt").c_str(), 0640);
  WriteFile(TestDir() + "outside.txt", "outside");
  fs::create_symlink(TestDir() + "outside.txt", src + "link.txt");
  WriteFile(dst + "a.txt", "old a");
  WriteFile(dst + "other.txt", "stays");

  EXPECT_TRUE(CopyFolder(src, dst));
  EXPECT_EQ(ReadFile(dst + "a.txt"), "new a");
  EXPECT_EQ(ReadFile(dst + "deep/er/b.bin"), std::string("\0\1\2", 3));
  EXPECT_TRUE(fs::is_directory(dst + "empty"));
  // Files only in the target are kept, so the copy merges rather than replaces.
  EXPECT_EQ(ReadFile(dst + "other.txt"), "stays");
  // The link is skipped, neither copied as a link nor as the file it points to.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst + "link.txt")));
  struct stat st;
  ASSERT_EQ(stat((dst + "a.txt").c_str(), &st), 0);
  // Permission bits follow the source file.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// The programs' own temporary files stand for files still being written: neither copied
// nor listed, wherever they lie. Names of the page's that merely begin as they do are
// copied and listed.
TEST(CopyFolder, LeavesOutTheProgramsOwnTemporaryFilesOnly) {
  const std::string src = TestDir() + "src/";
  const std::string dst = TestDir() + "dst/";
  WriteFile(src + "a.txt", "a");
  // Names made of the prefix, six characters and ".tmp" are the temporary files to be left out,
  // both at the top and in a subfolder.
  WriteFile(src + ".lumora-Ab12Cd.tmp", "half");
  WriteFile(src + "sub/.lumora-Zz99Yy.tmp", "half");
  // Every other name must be copied, including the bare prefix, a folder starting with it, and
  // files with it but no ".tmp" ending.
  const testsupport::FileTree pages = {{".lumora", "a page's own name"},
                                       {".lumora-dir/task.json", "{}"},
                                       {".lumora-notes.txt", "notes"},
                                       {"a.txt", "a"},
                                       {"sub/.lumora-keep", ""},
                                       {"sub/task.json", "{}"}};
  for (const auto& [name, content] : pages) WriteFile(src + name, content);

  EXPECT_TRUE(CopyFolder(src, dst));
  // Exact equality means the target holds these files and nothing more.
  EXPECT_EQ(testsupport::FilesBelow(dst), pages);
  // Own files come first in byte order, where '.' sorts before 'a', then subfolders in the same
  // order, ".lumora-dir" before "sub"; the temporary files are absent here too.
  EXPECT_EQ(ListFilesRecursive(src, "*"),
            (std::vector<std::string>{src + ".lumora", src + ".lumora-notes.txt", src + "a.txt",
                                      src + ".lumora-dir/task.json", src + "sub/.lumora-keep",
                                      src + "sub/task.json"}));
  EXPECT_EQ(ListFilesRecursive(src, "task.json"),
            (std::vector<std::string>{src + ".lumora-dir/task.json", src + "sub/task.json"}));
}

TEST(CopyFolder, RefusesATargetInsideItsSource) {
  const std::string src = TestDir() + "src";
  WriteFile(src + "/a.txt", "a");
  // Targets inside the source, the source itself, and a path that only lands inside after
  // resolving "." and ".." are all refused.
  EXPECT_FALSE(CopyFolder(src, src + "/copy"));
  EXPECT_FALSE(CopyFolder(src, src));
  EXPECT_FALSE(CopyFolder(src + "/", src + "/./x/../copy/"));
  // A refused copy creates nothing.
  EXPECT_FALSE(fs::exists(src + "/copy"));
}

TEST(CopyFolder, IsFalseForAMissingSource) {
  EXPECT_FALSE(CopyFolder(TestDir() + "missing", TestDir() + "dst"));
}

TEST(ListFilesRecursive, ListsOwnMatchesFirstThenEachSubfolderInNameOrder) {
  const std::string root = TestDir() + "store";
  for (const char* name : {"task.json", "b/task.json", "a/task.json", "a/z/task.json", "a/other.json",
                           "c/TASK.JSON", "task.json.bak"})
    WriteFile(root + "/" + name, "{}");
  // A folder whose name starts like the pattern is not listed.
  fs::create_directory(root + "/b/task.json.d");
  // A link to a folder is not followed, or a's files would be listed twice.
  fs::create_directory_symlink(root + "/a", root + "/link_to_a");

  // The top folder's own match comes first, then a with a/z before b; the upper-case name in c
  // does not match, so matching is case-sensitive, and task.json.bak shows the whole name must
  // match.
  const std::vector<std::string> expected = {root + "/task.json", root + "/a/task.json",
                                             root + "/a/z/task.json", root + "/b/task.json"};
  EXPECT_EQ(ListFilesRecursive(root, "task.json"), expected);
  EXPECT_EQ(ListFilesRecursive(root + "/", "task.json"), expected);
  // The five are task.json, a/task.json, a/z/task.json, a/other.json and b/task.json; neither the
  // upper-case file nor the .bak one matches.
  EXPECT_EQ(ListFilesRecursive(root, "*.json").size(), 5u);
  // A folder that does not exist yields an empty list.
  EXPECT_TRUE(ListFilesRecursive(TestDir() + "missing", "*").empty());
}

TEST(ShellFileOperation, MovesAFileToAFreeName) {
  const std::string src = WriteFile(TestDir() + "a.txt", "a");
  EXPECT_TRUE(ShellFileOperation(src, TestDir() + "b.txt"));
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(ReadFile(TestDir() + "b.txt"), "a");
}

TEST(ShellFileOperation, MovesAFolderOntoAnEmptyFolderWithATrailingSeparator) {
  const std::string src = TestDir() + "app";
  WriteFile(src + "/x/task.json", "t");
  const std::string dst = TestDir() + "work/app";
  fs::create_directories(dst);
  // Onto an empty folder given with a trailing separator, the contents land in that folder itself,
  // not in a nested app folder.
  EXPECT_TRUE(ShellFileOperation(src, dst + "/"));
  EXPECT_EQ(ReadFile(dst + "/x/task.json"), "t");
  EXPECT_FALSE(fs::exists(src));
  EXPECT_FALSE(fs::exists(dst + "/app"));
}

TEST(ShellFileOperation, MergesAFolderIntoANonEmptyOne) {
  const std::string src = TestDir() + "app";
  WriteFile(src + "/same.txt", "new");
  WriteFile(src + "/sub/new.txt", "n");
  const std::string dst = TestDir() + "work/app";
  WriteFile(dst + "/same.txt", "old");
  WriteFile(dst + "/sub/old.txt", "o");
  WriteFile(dst + "/keep.txt", "k");

  // Files present on both sides take the source version, files only in the target stay, and the
  // source is removed afterwards.
  EXPECT_TRUE(ShellFileOperation(src, dst));
  EXPECT_EQ(ReadFile(dst + "/same.txt"), "new");
  EXPECT_EQ(ReadFile(dst + "/sub/new.txt"), "n");
  EXPECT_EQ(ReadFile(dst + "/sub/old.txt"), "o");
  EXPECT_EQ(ReadFile(dst + "/keep.txt"), "k");
  EXPECT_FALSE(fs::exists(src));
}

TEST(ShellFileOperation, NeverReplacesAFolderWithAFile) {
  const std::string src = WriteFile(TestDir() + "a.txt", "a");
  const std::string dst = TestDir() + "folder";
  WriteFile(dst + "/inside.txt", "i");
  // The move fails and leaves both sides as they were.
  EXPECT_FALSE(ShellFileOperation(src, dst));
  EXPECT_EQ(ReadFile(src), "a");
  EXPECT_EQ(ReadFile(dst + "/inside.txt"), "i");
  // A source that does not exist fails.
  EXPECT_FALSE(ShellFileOperation(TestDir() + "missing", TestDir() + "elsewhere"));
}

TEST(CreateUniqueTempFile, CreatesFreshEmptyPrivateFiles) {
  const std::string first = CreateUniqueTempFile(TestDir(), "zip");
  // The same folder without its trailing separator must still give a path directly inside it.
  const std::string second = CreateUniqueTempFile(TestDir().substr(0, TestDir().size() - 1), "zip");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_NE(first, second);
  for (const std::string& path : {first, second}) {
    std::string name;
    ASSERT_TRUE(GetFileNameFromPath(path, name));
    EXPECT_EQ(path, TestDir() + name);
    // The name is the prefix, six varying characters and ".tmp", 3 + 6 + 4 = 13 characters here.
    EXPECT_TRUE(name.rfind("zip", 0) == 0 && name.size() == 3 + 6 + 4 && name.ends_with(".tmp")) << name;
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Owner read and write only, and empty.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
  }
  // A folder that does not exist gives an empty path instead of being created.
  EXPECT_EQ(CreateUniqueTempFile(TestDir() + "missing", "zip"), "");
}

}  // namespace
