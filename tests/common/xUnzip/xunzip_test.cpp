/*
 * Tests xUnzip::UnzipFile in its whole-archive form, its single-entry form and the single-entry
 * form with a size limit; each returns 1 on success and 0 on failure. Archives come from
 * testzip::WriteZip and every path lies in TestDir. The tests cover missing inputs and the rules
 * for extracted files. Entries leaving the target or passing through links are refused, modes are
 * kept but made owner-writable, and a damaged entry keeps the old file. Files are replaced even
 * while they run, and two calls may run at once into separate folders.
 */
#include "common/xUnzip/xUnzip.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <set>
#include <thread>

#include "tests/common/xUnzip/zip_writer.h"
#include "tests/support/test_env.h"

// Passed to posix_spawn so the spawned program gets this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TestDir;
using testsupport::WriteFile;
using testzip::Item;

std::string MakeFolder(const std::string& name) {
  const std::string path = TestDir() + name;
  fs::create_directories(path);
  return path;
}

std::string MakeZip(const std::string& name, const std::vector<Item>& items) {
  const std::string path = TestDir() + name;
  EXPECT_TRUE(testzip::WriteZip(path, items));
  return path;
}

// Every path below `folder`, relative to it.
std::set<std::string> ListTree(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    names.insert(fs::relative(entry.path(), folder).string());
  return names;
}

// lstat reports a link itself rather than its target, so link modes show up as links.
mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// Neither form creates a missing target folder, and a missing archive writes nothing.
TEST(UnzipFile, MissingArchiveOrFolderGivesZero) {
  const std::string zip = MakeZip("a.zip", {{.name = "x.txt", .data = "x"}});
  const std::string target = MakeFolder("out");
  EXPECT_EQ(xUnzip::UnzipFile(TestDir() + "missing.zip", target), 0);
  EXPECT_EQ(xUnzip::UnzipFile(TestDir() + "missing.zip", "x.txt", target), 0);
  EXPECT_EQ(xUnzip::UnzipFile(zip, TestDir() + "nofolder"), 0);
  EXPECT_EQ(xUnzip::UnzipFile(zip, "x.txt", TestDir() + "nofolder"), 0);
  EXPECT_FALSE(fs::exists(TestDir() + "nofolder"));
  EXPECT_TRUE(ListTree(target).empty());
}

// An archive with no entries fails just like bytes that are no archive at all.
TEST(UnzipFile, EmptyOrUnreadableArchiveGivesZero) {
  const std::string empty = MakeZip("empty.zip", {});
  const std::string garbage = WriteFile(TestDir() + "garbage.zip", "not a zip at all");
  const std::string target = MakeFolder("out");
  for (const std::string& zip : {empty, garbage}) {
    EXPECT_EQ(xUnzip::UnzipFile(zip, target), 0) << zip;
    EXPECT_EQ(xUnzip::UnzipFile(zip, "x", target), 0) << zip;
  }
  EXPECT_TRUE(ListTree(target).empty());
}

// A backslash in a stored name acts as a folder separator, a name ending in '/' becomes an empty
// folder, and files get the entry's stored time.
TEST(UnzipFile, WritesEveryEntryWithFoldersAndStoredTime) {
  const std::string zip = MakeZip("a.zip", {{.name = "top.txt", .data = "top"},
                                            {.name = "sub/dir/deep.bin", .data = std::string(100000, 'z')},
                                            {.name = "empty/", .data = ""},
                                            {.name = "win\\style.txt", .data = "w", .stored = true}});
  const std::string target = MakeFolder("out");
  ASSERT_EQ(xUnzip::UnzipFile(zip, target), 1);
  EXPECT_EQ(ListTree(target), (std::set<std::string>{"top.txt", "sub", "sub/dir", "sub/dir/deep.bin",
                                                     "empty", "win", "win/style.txt"}));
  EXPECT_EQ(ReadFile(target + "/top.txt"), "top");
  EXPECT_EQ(ReadFile(target + "/sub/dir/deep.bin"), std::string(100000, 'z'));
  EXPECT_EQ(ReadFile(target + "/win/style.txt"), "w");

  // std::tm counts years from 1900 and months from 0. tm_isdst -1 lets mktime pick daylight time,
  // since zip times carry no zone.
  std::tm local{};
  local.tm_year = testzip::kEntryYear - 1900;
  local.tm_mon = testzip::kEntryMonth - 1;
  local.tm_mday = testzip::kEntryDay;
  local.tm_hour = testzip::kEntryHour;
  local.tm_min = testzip::kEntryMinute;
  local.tm_sec = testzip::kEntrySecond;
  local.tm_isdst = -1;
  struct stat st{};
  ASSERT_EQ(stat((target + "/top.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, std::mktime(&local));
}

TEST(UnzipFile, SingleEntryMatchesStoredNameIgnoringCaseOnly) {
  const std::string zip = MakeZip("app.apk", {{.name = "res/mipmap-hdpi-v4/ic_launcher.png", .data = "png"},
                                              {.name = "classes.dex", .data = "dex"}});
  struct Case {
    const char* wanted;
    std::set<std::string> written;
  };
  // Only case is ignored: backslashes in the wanted name are not turned into '/'. A name with no
  // matching entry still returns 1 and writes nothing.
  const Case cases[] = {
      {"AndroidManifest.xml", {}},
      {"res\\mipmap-hdpi-v4\\ic_launcher.png", {}},
      {"RES/Mipmap-HDPI-v4/IC_LAUNCHER.PNG", {"res", "res/mipmap-hdpi-v4", "res/mipmap-hdpi-v4/ic_launcher.png"}},
      {"classes.dex", {"classes.dex"}},
  };
  for (const Case& c : cases) {
    // Each case gets folder out0, out1 and so on by its index, so the check after the loop reads
    // the upper-case case in out2.
    const std::string target = MakeFolder(std::string("out") + std::to_string(&c - cases));
    EXPECT_EQ(xUnzip::UnzipFile(zip, c.wanted, target), 1) << c.wanted;
    EXPECT_EQ(ListTree(target), c.written) << c.wanted;
  }
  EXPECT_EQ(ReadFile(TestDir() + "out2/res/mipmap-hdpi-v4/ic_launcher.png"), "png");
}

TEST(UnzipFile, SingleEntryAboveSizeLimitIsNotWritten) {
  const std::string zip = MakeZip("a.zip", {{.name = "big", .data = std::string(5000, 'b')}});
  const std::string target = MakeFolder("out");
  // The limit is inclusive: 5000 bytes are refused at 4999 and accepted at 5000.
  EXPECT_EQ(xUnzip::UnzipFile(zip, "big", target, 4999), 0);
  EXPECT_TRUE(ListTree(target).empty());
  EXPECT_EQ(xUnzip::UnzipFile(zip, "big", target, 5000), 1);
  EXPECT_EQ(ReadFile(target + "/big").size(), 5000u);
}

TEST(UnzipFile, EntriesLeavingTheTargetAreRefused) {
  const std::string base = MakeFolder("base");
  const std::string sentinel = MakeFolder("base/sentinel");
  struct Case {
    std::string label;
    std::vector<Item> hostile;
    std::string single;  // the refused name for the single-entry form
  };
  // Each case adds good.txt after the refused entries. The link case stores the link's target path
  // as its data and then an entry through that link.
  const std::vector<Case> cases = {
      {"dotdot", {{.name = "../e", .data = "x"}}, "../e"},
      {"absolute", {{.name = sentinel + "/abs", .data = "x"}}, sentinel + "/abs"},
      {"inner dotdot", {{.name = "a/../../e", .data = "x"}}, "a/../../e"},
      {"backslash dotdot", {{.name = "..\\e", .data = "x"}}, "..\\e"},
      {"not UTF-8", {{.name = "bad\xff\xfe", .data = "x"}}, "bad\xff\xfe"},
      {"link then through it",
       {{.name = "link", .data = sentinel, .unix_mode = S_IFLNK | 0777},
        {.name = "link/x", .data = "x", .unix_mode = S_IFREG | 0644}},
       "link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<Item> items = c.hostile;
    items.push_back({.name = "good.txt", .data = "good"});
    const std::string zip = MakeZip("hostile.zip", items);
    const std::string target = base + "/target";
    // The target is recreated for each case, so good.txt cannot be left over from an earlier one.
    fs::remove_all(target);
    fs::create_directories(target);
    // A refused entry makes the whole call return 0, yet the other entries are still written.
    EXPECT_EQ(xUnzip::UnzipFile(zip, target), 0);
    EXPECT_EQ(ReadFile(target + "/good.txt"), "good");
    EXPECT_EQ(xUnzip::UnzipFile(zip, c.single, target), 0);
    EXPECT_TRUE(ListTree(sentinel).empty());
    EXPECT_EQ(ListTree(base).count("e"), 0u);
    EXPECT_FALSE(fs::is_symlink(target + "/link"));
  }
}

TEST(UnzipFile, LinkAlreadyInTargetIsNotFollowed) {
  const std::string sentinel = MakeFolder("sentinel");
  const std::string target = MakeFolder("target");
  // A folder link placed in the target beforehand must not carry extraction into the sentinel
  // folder.
  fs::create_directory_symlink(sentinel, target + "/pre");
  const std::string zip = MakeZip("a.zip", {{.name = "pre/x", .data = "x"}});
  EXPECT_EQ(xUnzip::UnzipFile(zip, target), 0);
  EXPECT_EQ(xUnzip::UnzipFile(zip, "pre/x", target), 0);
  EXPECT_TRUE(ListTree(sentinel).empty());
}

TEST(UnzipFile, ModesAreKeptAndAlwaysOwnerWritable) {
  // A fixed umask makes the expected modes below exact, and it is restored once extraction is
  // done.
  const mode_t old_umask = umask(022);
  const std::string zip = MakeZip("modes.zip", {{.name = "ro", .data = "1", .unix_mode = S_IFREG | 0444},
                                                {.name = "rx", .data = "2", .unix_mode = S_IFREG | 0555},
                                                {.name = "exe", .data = "3", .unix_mode = S_IFREG | 0755},
                                                {.name = "suid", .data = "4", .unix_mode = S_IFREG | 04755},
                                                {.name = "dosro", .data = "5", .dos_attributes = 0x01},
                                                {.name = "dir/", .data = "", .unix_mode = S_IFDIR | 0555}});
  const std::string target = MakeFolder("out");
  // A read-only file already at "ro" must still be replaced by the archive's content.
  const std::string existing = WriteFile(target + "/ro", "old");
  chmod(existing.c_str(), 0444);
  EXPECT_EQ(xUnzip::UnzipFile(zip, target), 1);
  umask(old_umask);
  // Owner write is always added (0444 to 0644, 0555 to 0755) and set-user-ID is dropped (04755 to
  // 0755). A DOS read-only entry gives 0644, and a 0555 folder becomes 0755.
  const std::pair<const char*, mode_t> expected[] = {
      {"ro", S_IFREG | 0644}, {"rx", S_IFREG | 0755},    {"exe", S_IFREG | 0755},
      {"suid", S_IFREG | 0755}, {"dosro", S_IFREG | 0644}, {"dir", S_IFDIR | 0755}};
  for (const auto& [name, mode] : expected) EXPECT_EQ(ModeOf(target + "/" + name), mode) << name;
  EXPECT_EQ(ReadFile(target + "/ro"), "1");
}

// Flips one byte of the stored data of the entry holding `data`.
void DamageStoredData(const std::string& zip, const std::string& data) {
  std::string bytes = ReadFile(zip);
  const std::size_t at = bytes.find(data);
  ASSERT_NE(at, std::string::npos);
  // Finding the data as plain bytes works only for stored entries. XOR with 0x20 changes one
  // middle byte, so the stored checksum no longer matches.
  bytes[at + data.size() / 2] ^= 0x20;
  WriteFile(zip, bytes);
}

TEST(UnzipFile, DamagedEntryLeavesTheOldFileIntact) {
  const std::string payload = "new content that is long enough to find";
  const std::string zip = MakeZip("a.zip", {{.name = "a.txt", .data = payload, .stored = true},
                                            {.name = "b.txt", .data = "fine"}});
  DamageStoredData(zip, payload);
  const std::string target = MakeFolder("out");
  WriteFile(target + "/a.txt", "old");
  // The damaged entry makes the call fail, while b.txt is still extracted.
  EXPECT_EQ(xUnzip::UnzipFile(zip, target), 0);
  EXPECT_EQ(ReadFile(target + "/a.txt"), "old");
  EXPECT_EQ(ReadFile(target + "/b.txt"), "fine");
  EXPECT_EQ(xUnzip::UnzipFile(zip, "a.txt", target), 0);
  EXPECT_EQ(ReadFile(target + "/a.txt"), "old");
  // Only the two final files remain, so a failed entry leaves no other file behind.
  EXPECT_EQ(ListTree(target), (std::set<std::string>{"a.txt", "b.txt"}));
}

TEST(UnzipFile, ReplacesARunningExecutable) {
  const std::string target = MakeFolder("install");
  const std::string program = target + "/prog";
  // A copy of sleep runs from the target path for 60 seconds while the archive replaces it.
  fs::copy_file("/bin/sleep", program);
  chmod(program.c_str(), 0755);
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("60"), nullptr};
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);

  const std::string script = "#!/bin/sh\necho replaced\n";
  const std::string zip = MakeZip("update.zip", {{.name = "prog", .data = script, .unix_mode = S_IFREG | 0755}});
  EXPECT_EQ(xUnzip::UnzipFile(zip, target), 1);
  EXPECT_EQ(ReadFile(program), script);
  // WNOHANG returning 0 means the spawned process is still running after its file was replaced.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the running program must keep running";

  FILE* run = popen(program.c_str(), "r");
  ASSERT_NE(run, nullptr);
  char line[64] = {};
  EXPECT_NE(fgets(line, sizeof line, run), nullptr);
  pclose(run);
  EXPECT_STREQ(line, "replaced\n");
  // The spawned process is killed and reaped so none outlives the test.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST(UnzipFile, CallsAtTheSameTimeIntoDifferentFolders) {
  std::vector<Item> items;
  // Forty entries spread over four folders d0 to d3, each with its own size from 20000 bytes up
  // and its own fill letter.
  for (int i = 0; i < 40; ++i)
    items.push_back({.name = "d" + std::to_string(i % 4) + "/f" + std::to_string(i),
                     .data = std::string(20000 + i, static_cast<char>('a' + i % 26))});
  const std::string zip = MakeZip("many.zip", items);
  const std::string first = MakeFolder("one");
  const std::string second = MakeFolder("two");
  for (int round = 0; round < 5; ++round) {
    // Starting at -1 makes a thread that never stored a result fail the checks.
    int results[2] = {-1, -1};
    std::thread a([&] { results[0] = xUnzip::UnzipFile(zip, first); });
    std::thread b([&] { results[1] = xUnzip::UnzipFile(zip, second); });
    a.join();
    b.join();
    EXPECT_EQ(results[0], 1);
    EXPECT_EQ(results[1], 1);
  }
  for (const Item& item : items) {
    EXPECT_EQ(ReadFile(first + "/" + item.name), item.data);
    EXPECT_EQ(ReadFile(second + "/" + item.name), item.data);
  }
}

}  // namespace
