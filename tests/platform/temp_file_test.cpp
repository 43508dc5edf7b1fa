/*
 * Tests atomic file replacement, creation of uniquely named files and the check for the programs'
 * own temporary names. ReplaceFileAtomically gets a writer callback that fills an open descriptor;
 * the tests check the target's content and mode, that no temporary file stays behind, and that
 * errno after a failure names its cause. Files made with kOwnTemporaryName must pass
 * IsOwnTemporaryName.
 */
#include "platform/temp_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/unique_fd.h"
#include "tests/support/test_env.h"

using testsupport::FilesBelow;
using testsupport::ReadFile;
using testsupport::TestDir;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

// The bool from WriteAll becomes the writer's result, so a short write fails the replacement.
bool WriteText(const std::string& target, const platform::ReplaceOptions& options, const std::string& text) {
  return platform::ReplaceFileAtomically(target, options, [&](int fd) { return platform::WriteAll(fd, text); });
}

// lstat reports a symlink itself, not its target; the mode is masked to permission bits, and 0
// means the path could not be read.
mode_t ModeOf(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

TEST(ReplaceFileAtomically, PutsTheWholeContentInPlaceAndLeavesNoTemporaryFile) {
  const std::string folder = TestDir() + "f/";
  WriteFile(folder + "link_target", "kept");
  // a.txt starts as a symlink, so the check below shows the link is swapped for a regular file.
  fs::create_symlink(folder + "link_target", folder + "a.txt");
  platform::ReplaceOptions options;
  options.mode = 0640;
  ASSERT_TRUE(WriteText(folder + "a.txt", options, "new"));
  EXPECT_EQ((FilesBelow(folder)), (testsupport::FileTree{{"a.txt", "new"}, {"link_target", "kept"}}))
      << "the link itself is replaced, never written through";
  EXPECT_EQ(ModeOf(folder + "a.txt"), 0640u);

  // Relative to a folder descriptor, with the caller's name rule and creation mode.
  const platform::UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Clears every option, so mode 0640 from the first part no longer applies.
  options = {};
  options.folder_fd = dir.get();
  options.temp_name = {".x-", ".part"};
  options.create_mode = 0604;
  // A fixed umask of 022 clears none of 0604's bits, so the file must come out as exactly 0604;
  // the old mask is then put back for later tests.
  const mode_t old_mask = umask(022);
  ASSERT_TRUE(WriteText("b.txt", options, "relative"));
  umask(old_mask);
  EXPECT_EQ(ReadFile(folder + "b.txt"), "relative");
  EXPECT_EQ(ModeOf(folder + "b.txt"), 0604u);
}

TEST(ReplaceFileAtomically, AFailureLeavesTheTargetAsItWasAndTellsWhy) {
  const std::string target = WriteFile(TestDir() + "g/a.txt", "old");
  errno = 0;
  // The writer fails after a partial write and sets ENOSPC; errno must still be ENOSPC afterwards,
  // so the cleanup must not overwrite it.
  EXPECT_FALSE(platform::ReplaceFileAtomically(target, {}, [](int fd) {
    platform::WriteAll(fd, "half");
    errno = ENOSPC;
    return false;
  }));
  EXPECT_EQ(errno, ENOSPC);
  fs::create_directory(TestDir() + "g/folder");
  EXPECT_FALSE(WriteText(TestDir() + "g/folder", {}, "x")) << "a folder is never replaced";
  EXPECT_EQ(errno, EISDIR);
  EXPECT_FALSE(WriteText(TestDir() + "missing/a.txt", {}, "x"));
  EXPECT_EQ(errno, ENOENT);
  // After all three failures only the original file remains, unchanged, with no temporary file
  // beside it.
  EXPECT_EQ((FilesBelow(TestDir() + "g/")), (testsupport::FileTree{{"a.txt", "old"}}));
}

TEST(OpenUniqueFile, NamesHaveOneLengthAndNeverTakeAnExistingName) {
  const std::string folder = TestDir() + "u/";
  fs::create_directories(folder);
  std::string first, second;
  const platform::UniqueFd a = platform::OpenUniqueFile(AT_FDCWD, folder, {"p", ".tmp"}, 0600, first);
  const platform::UniqueFd b = platform::OpenUniqueFile(AT_FDCWD, folder, {"p", ".tmp"}, 0600, second);
  ASSERT_TRUE(a.valid() && b.valid());
  EXPECT_NE(first, second);
  for (const std::string& path : {first, second}) {
    // Folder length, plus one for the prefix, six generated characters and four for .tmp.
    EXPECT_EQ(path.size(), folder.size() + 1 + 6 + 4) << path;
    EXPECT_EQ(ModeOf(path), 0600u);
  }
}

// Only the exact form the programs write is theirs: every file they name so is, and no
// other name that merely begins as one.
TEST(IsOwnTemporaryName, OnlyTheExactFormTheProgramsWrite) {
  const std::string folder = TestDir() + "t/";
  fs::create_directories(folder);
  // Twenty draws cover a spread of generated names, and each one must be recognised.
  for (int i = 0; i < 20; ++i) {
    std::string path;
    ASSERT_TRUE(platform::OpenUniqueFile(AT_FDCWD, folder, platform::kOwnTemporaryName, 0600, path).valid());
    EXPECT_TRUE(platform::IsOwnTemporaryName(path.substr(folder.size()))) << path;
  }
  const struct {
    const char* name;
    bool own;
  } cases[] = {
      {".lumora-Ab12Cd.tmp", true},  {".lumora-000000.tmp", true},   {".lumora-notes.txt", false},
      {".lumora-keep", false},       {".lumora-", false},            {".lumora", false},
      {".lumora-Ab12C.tmp", false},  {".lumora-Ab12Cde.tmp", false}, {".lumora-Ab12Cd.tmpx", false},
      {".lumora-Ab12Cd.TMP", false}, {".lumora-Ab_2Cd.tmp", false},  {".lumora-Ab.2Cd.tmp", false},
      {"x.lumora-Ab12Cd.tmp", false}, {".lumora-move-Xy34Zw", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::IsOwnTemporaryName(c.name), c.own) << c.name;
}

}  // namespace
