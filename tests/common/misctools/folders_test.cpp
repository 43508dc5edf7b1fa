/*
 * Tests the helpers that find or create the program's folders: the executable's folder, a private
 * temporary folder under the cache home, the config home, the documents folder named in the
 * user-dirs file, and the archiver's path. The folder helpers are steered through environment
 * variables such as XDG_CACHE_HOME and HOME. The temporary-folder tests show its owner, mode and
 * link checks run afresh on each call.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/misctools/misctools.h"
#include "tests/support/test_env.h"

using testsupport::TestDir;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

// Permission bits of the path itself, not of a link's target; a failed lstat leaves the struct
// zeroed and gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(GetAppDirectory, IsTheFolderOfTheRunningExecutable) {
  const std::string folder = GetAppDirectory();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), '/');
  // The test binary's own name is appended, so this passes only if the folder really holds the
  // running executable.
  EXPECT_TRUE(fs::equivalent(folder + "misctools_test", "/proc/self/exe"));
}

TEST(GetTempDirectory, IsAPrivateFolderUnderTheCacheHome) {
  const std::string cache = TestDir() + "xdg-cache";
  setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  EXPECT_EQ(GetTempDirectory(), cache + "/LumoraAiDev/Temp/");
  // The folder is created with owner-only access.
  EXPECT_EQ(ModeOf(cache + "/LumoraAiDev/Temp"), 0700u);

  unsetenv("XDG_CACHE_HOME");
  EXPECT_EQ(GetTempDirectory(), std::string(getenv("HOME")) + "/.cache/LumoraAiDev/Temp/");
  setenv("XDG_CACHE_HOME", "relative/cache", 1);  // relative values are ignored
  EXPECT_EQ(GetTempDirectory(), std::string(getenv("HOME")) + "/.cache/LumoraAiDev/Temp/");
}

TEST(GetTempDirectory, RefusesAFolderOpenToOthers) {
  setenv("XDG_CACHE_HOME", (TestDir() + "c").c_str(), 1);
  const std::string temp = GetTempDirectory();
  ASSERT_FALSE(temp.empty());
  // Any group or other bit, even search-only 0701, makes the folder unusable; restoring 0700 makes
  // the same path valid again, so no earlier answer is kept.
  chmod(temp.c_str(), 0770);
  EXPECT_EQ(GetTempDirectory(), "");
  chmod(temp.c_str(), 0701);
  EXPECT_EQ(GetTempDirectory(), "");
  chmod(temp.c_str(), 0700);
  EXPECT_EQ(GetTempDirectory(), temp);
}

TEST(GetTempDirectory, RefusesALinkEvenToAPrivateFolder) {
  const std::string cache = TestDir() + "c";
  fs::create_directories(cache + "/LumoraAiDev");
  const std::string elsewhere = TestDir() + "elsewhere";
  mkdir(elsewhere.c_str(), 0700);
  // The link sits exactly where the temporary folder would be.
  fs::create_directory_symlink(elsewhere, cache + "/LumoraAiDev/Temp");
  setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  EXPECT_EQ(GetTempDirectory(), "");
}

TEST(GetTempDirectory, RefusesAFolderOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  setenv("XDG_CACHE_HOME", (TestDir() + "c").c_str(), 1);
  const std::string temp = GetTempDirectory();
  ASSERT_FALSE(temp.empty());
  // Hands the folder to a different user id, which the owner check must reject.
  ASSERT_EQ(chown(temp.c_str(), 65534, 65534), 0);
  EXPECT_EQ(GetTempDirectory(), "");
}

TEST(GetLocalAppDataDirectory, IsTheConfigHomeCreatedPrivate) {
  const std::string config = TestDir() + "new-config";
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  EXPECT_EQ(GetLocalAppDataDirectory(), config + "/");
  // A config home that does not exist yet is created with owner-only access.
  EXPECT_EQ(ModeOf(config), 0700u);

  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(GetLocalAppDataDirectory(), std::string(getenv("HOME")) + "/.config/");
}

TEST(GetDocumentsDirectory, FollowsUserDirsAndReadsThemAfreshEachCall) {
  const std::string home = getenv("HOME");
  EXPECT_EQ(GetDocumentsDirectory(), home + "/Documents/");
  EXPECT_TRUE(fs::is_directory(home + "/Documents"));

  // The user-dirs file is read from the config home set for the test.
  const std::string config = getenv("XDG_CONFIG_HOME");
  WriteFile(config + "/user-dirs.dirs", "# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/文档\"\n");
  // $HOME in the value is expanded and the folder is created; the new answer without restart shows
  // the file is read on every call.
  EXPECT_EQ(GetDocumentsDirectory(), home + "/文档/");
  EXPECT_TRUE(fs::is_directory(home + "/文档"));

  const std::string absolute = TestDir() + "docs elsewhere";
  WriteFile(config + "/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"" + absolute + "\"\n");
  // An absolute value is taken as written, spaces included.
  EXPECT_EQ(GetDocumentsDirectory(), absolute + "/");
}

TEST(GetDocumentsDirectory, IsEmptyWhenTheFolderCannotBeMade) {
  const std::string config = getenv("XDG_CONFIG_HOME");
  const std::string blocker = WriteFile(TestDir() + "blocker", "file");
  // The documents folder would lie below a plain file, so it cannot be created.
  WriteFile(config + "/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"" + blocker + "/docs\"\n");
  EXPECT_EQ(GetDocumentsDirectory(), "");
}

TEST(GetArchiverPath, TakesTheProgramBesideOnlyWhenItIsAnExecutableFile) {
  const std::string folder = TestDir() + "install/";
  // With no program of that name in the folder, or with no folder given, the fixed system path is
  // returned.
  EXPECT_EQ(GetArchiverPath(folder), "/usr/bin/7zz");
  EXPECT_EQ(GetArchiverPath(""), "/usr/bin/7zz");

  fs::create_directories(folder + "7zz");  // a folder of that name is no program
  EXPECT_EQ(GetArchiverPath(folder), "/usr/bin/7zz");
  fs::remove(folder + "7zz");

  const std::string beside = WriteFile(folder + "7zz", "#!/bin/sh\n");
  // A regular file without execute permission is passed over as well.
  EXPECT_EQ(GetArchiverPath(folder), "/usr/bin/7zz") << "not executable";
  chmod(beside.c_str(), 0755);
  EXPECT_EQ(GetArchiverPath(folder), beside);
}

}  // namespace
