/*
 * Tests entries made through OwnedEntry. They survive RemoveUnowned while the process that made
 * them lives, even after a rename; leftovers, unowned files and symlinks are deleted. A forked
 * child creates the entries, sends the folder path over a pipe and sleeps in pause() until the
 * parent kills it, so both a live and a dead owner are covered. A second test checks that creation
 * never overwrites an existing name and applies the requested mode.
 */
#include "platform/owned_entry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;

// What a clean-up may remove and what it must leave: entries a live program owns (also
// once renamed, as a finished download is) stay until that program is killed; entries
// nobody owns, and links, go.
TEST(OwnedEntries, StayWhileTheirProgramRunsAndGoOnceItIsKilled) {
  const std::string dir = testsupport::TestDir() + "work/";
  // The lock location is the test folder itself, the parent of the work folder.
  const std::string lock = testsupport::TestDir();
  fs::create_directories(dir);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t owner = fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    // job-XXXXXX is a template; the parent later expects the made path to start with job- and not
    // to keep the X's.
    const platform::OwnedEntry folder = platform::OwnedEntry::MakeFolder(lock, dir + "job-XXXXXX");
    const platform::OwnedEntry file = platform::OwnedEntry::CreateFile(lock, dir + "a.zip.tmp~", 0600);
    // The comma expression turns WriteFile's result into true, so the write happens only when the
    // earlier steps worked.
    const bool made = folder.valid() && file.valid() && std::rename(file.path().c_str(), (dir + "a.zip").c_str()) == 0 &&
                      (testsupport::WriteFile(folder.path() + "/inside.txt", "x"), true);
    const std::string answer = made ? folder.path() : std::string();
    // Writing size()+1 bytes sends the terminating NUL. An empty answer thus writes exactly one
    // byte, which the parent's greater-than-1 check rejects.
    ssize_t written = write(ready[1], answer.c_str(), answer.size() + 1);
    (void)written;
    // The child stays alive, and its entries stay owned, until the parent sends SIGKILL.
    pause();
    _exit(0);
  }
  close(ready[1]);
  char path[4096] = {};
  // At most 4095 bytes are read into the zeroed buffer, so path stays NUL-terminated.
  ASSERT_GT(read(ready[0], path, sizeof path - 1), 1) << "the owner could not make its entries";
  close(ready[0]);
  const std::string owned_folder = path;
  EXPECT_TRUE(owned_folder.starts_with(dir + "job-")) << owned_folder;
  // The made folder carries owner read, write and execute only, 0700.
  EXPECT_EQ(fs::status(owned_folder).permissions() & fs::perms::all, fs::perms::owner_all);

  testsupport::WriteFile(dir + "job-old/deep/file.bin", "left by a killed run");
  testsupport::WriteFile(dir + "old.zip.tmp~", "partial");
  testsupport::WriteFile(testsupport::TestDir() + "outside.txt", "stays");
  fs::create_symlink(testsupport::TestDir() + "outside.txt", dir + "link.zip");
  const std::vector<std::string> candidates = {owned_folder, dir + "a.zip", dir + "job-old", dir + "old.zip.tmp~",
                                               dir + "link.zip", dir + "missing.zip"};

  // While the owner runs, three entries go: job-old, old.zip.tmp~ and link.zip. The owned folder
  // and the renamed a.zip stay, and missing.zip adds nothing to the count.
  EXPECT_EQ(platform::RemoveUnowned(lock, candidates), 3u);
  EXPECT_TRUE(fs::exists(owned_folder + "/inside.txt"));
  EXPECT_TRUE(fs::exists(dir + "a.zip"));
  // symlink_status looks at the link itself, so a surviving link is found even when following it
  // would fail.
  for (const char* gone : {"job-old", "old.zip.tmp~", "link.zip"}) EXPECT_FALSE(fs::exists(fs::symlink_status(dir + gone))) << gone;
  // Removing link.zip deleted only the link, never the file it pointed to.
  EXPECT_EQ(testsupport::ReadFile(testsupport::TestDir() + "outside.txt"), "stays");

  kill(owner, SIGKILL);
  waitpid(owner, nullptr, 0);
  // After the kill, the owned folder and a.zip lose their owner, giving 2 more; the other
  // candidates are already gone.
  EXPECT_EQ(platform::RemoveUnowned(lock, candidates), 2u);
  EXPECT_FALSE(fs::exists(owned_folder));
  EXPECT_FALSE(fs::exists(dir + "a.zip"));
}

TEST(OwnedEntries, AreNeverMadeOverAnExistingName) {
  const std::string lock = testsupport::TestDir();
  const std::string path = testsupport::WriteFile(testsupport::TestDir() + "taken.tmp~", "someone's");
  // An existing name is refused, and its content is left as it was.
  EXPECT_FALSE(platform::OwnedEntry::CreateFile(lock, path, 0600).valid());
  EXPECT_EQ(testsupport::ReadFile(path), "someone's");
  const platform::OwnedEntry made = platform::OwnedEntry::CreateFile(lock, path + "2", 0600);
  ASSERT_TRUE(made.valid());
  struct stat status {};
  ASSERT_EQ(stat(made.path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

}  // namespace
