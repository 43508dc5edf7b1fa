// Building packages with the real 7zz: what the archive holds (checked by unpacking it),
// task files packed as plain JSON while the store stays byte for byte, copies that cannot
// be made, and what is left behind when 7-Zip fails.

#include "Orvane/packing/package_builder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <stop_token>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Orvane/packing/seven_zip.h"
#include "common/misctools/misctools.h"
#include "common/text/textcodec.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_archiver.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::TestDir;
using testsupport::WriteFile;

using testsupport::FilesBelow;
using Tree = testsupport::FileTree;

constexpr char kKey[] = "com.demo.appk3Y!";
constexpr char kTask[] = "{\"name\":\"巡检任务\"}";

class PackageBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Blanks in every folder: list lines and arguments must keep them.
    fs::create_directories(folders_.data);
    fs::create_directories(folders_.temp);
    fs::permissions(folders_.temp, fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(folders_.zip_work);
  }

  // The archive's files, with the marker's time stamp checked and replaced by "<time>".
  Tree Unpacked(const std::string& archive) {
    const std::string target = TestDir() + "unpacked";
    std::string output;
    EXPECT_EQ(SevenZip(kSystemArchiverPath, TestDir()).Unpack(archive, target, output), 0) << output;
    Tree files = FilesBelow(target);
    if (files.contains("_lmdev.bt.txt")) {
      EXPECT_TRUE(std::regex_match(files["_lmdev.bt.txt"], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{1,3})")))
          << files["_lmdev.bt.txt"];
      files["_lmdev.bt.txt"] = "<time>";
    }
    return files;
  }

  // Nothing of a package is left but the marker (and the archive in its folder).
  void ExpectOnlyTheMarkerLeft() {
    EXPECT_FALSE(fs::exists(folders_.data + "/com.demo.app_list.txt"));
    EXPECT_EQ(FilesBelow(folders_.temp).size(), 1u);
    EXPECT_TRUE(fs::exists(folders_.temp + "_lmdev.bt.txt"));
    EXPECT_EQ(std::distance(fs::directory_iterator(folders_.temp), fs::directory_iterator()), 1);
  }

  std::string Store(const std::string& relative) const { return folders_.data + "/" + relative; }

  std::string MakeFifo(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
    fifos_.push_back(path);
    return path;
  }

  // Runs pack on a thread of its own. One still running after 30 s (blocked on a FIFO or
  // reading a device) fails the test and is released: its 7-Zip is ended and every FIFO
  // gets a writer that closes at once.
  int Bounded(const std::function<int()>& pack) {
    std::packaged_task<int()> task(pack);
    std::future<int> result = task.get_future();
    std::thread runner(std::move(task));
    if (result.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "packing still runs after 30 s";
      while (result.wait_for(1s) != std::future_status::ready) {
        testsupport::KillChildrenNamed("7zz");
        for (const std::string& fifo : fifos_) close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      }
    }
    runner.join();
    return result.get();
  }

  // The archive's entry names (folders too) in the order they are stored.
  static std::vector<std::string> EntryNames(const std::string& archive) {
    std::string listing;
    EXPECT_EQ(RunProcessHidden({kSystemArchiverPath, "l", "-slt", "-ba", "--", archive}, TestDir(), listing), 0);
    std::vector<std::string> names;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("Path = ")) names.push_back(line.substr(7));
    }
    return names;
  }

  std::vector<std::string> fifos_;

  PackageBuilder::Folders folders_{kSystemArchiverPath, TestDir() + "root dir/orvane", TestDir() + "cache dir/Temp/",
                                   TestDir() + "zip tmp"};
};

TEST_F(PackageBuilderTest, PacksTaskFilesPlainWithoutTouchingTheStore) {
  WriteFile(Store("com.demo.app/2/a.json"), "a");
  WriteFile(Store("com.demo.app/2/task.json"), AesEcbEncryptToBase64(kTask, kKey));
  WriteFile(Store("com.demo.app/3/task.json"), "{\"plain\":1}");
  WriteFile(Store("com.demo.app/4/task.json"), AesEcbEncryptToBase64(kTask, "another key....."));
  WriteFile(Store("com.demo.app/2/Task.json"), "not a task file");
  const std::string outside = WriteFile(TestDir() + "pics/x.png", "png");
  const Tree store = FilesBelow(folders_.data);

  std::string archive, output;
  const int code = PackageBuilder(folders_).PackFiles({{"com.demo.app/2/a.json", ""},
                                                       {"com.demo.app/2/task.json", ""},
                                                       {"com.demo.app/3/task.json", ""},
                                                       {"com.demo.app/4/task.json", ""},
                                                       {"com.demo.app/2/Task.json", ""},
                                                       {outside, "cover"}},
                                                      "com.demo.app", kKey, archive, output);
  ASSERT_EQ(code, 0) << output;
  EXPECT_TRUE(std::regex_match(archive, std::regex(R"(.*/zip tmp/zip\w{6}\.tmpcom\.demo\.app\.zip)"))) << archive;
  const Tree expected = {{"com.demo.app/2/a.json", "a"},
                         {"com.demo.app/2/task.json", kTask},
                         {"com.demo.app/3/task.json", "{\"plain\":1}"},
                         {"com.demo.app/4/task.json", store.at("com.demo.app/4/task.json")},
                         {"com.demo.app/2/Task.json", "not a task file"},
                         {"cover.png", "png"},
                         {"_lmdev.bt.txt", "<time>"}};
  EXPECT_EQ(Unpacked(archive), expected);
  EXPECT_EQ(FilesBelow(folders_.data), store);
  ExpectOnlyTheMarkerLeft();
}

TEST_F(PackageBuilderTest, CopiesThatCannotBeMadeAreLeftOut) {
  const std::string a = WriteFile(TestDir() + "src/a.png", "a");
  const std::string b = WriteFile(TestDir() + "src/b.png", "b");
  const std::string c = WriteFile(TestDir() + "src/c.txt", "c");
  fs::create_directories(TestDir() + "src/folder");
  WriteFile(Store("com.demo.app/2/rel.txt"), "relative");
  struct Case {
    std::string listed;
    std::string name;
  };
  const Case cases[] = {
      {a, "cover"},
      {b, "cover"},                    // that copy exists already
      {c, "_lmdev.bt"},                // would stand in for the marker
      {b, "../b"},                     // not one plain name
      {TestDir() + "src/folder", "f"}, // not a file
      {TestDir() + "src/missing.png", "m"},
      {"com.demo.app/2/rel.txt", "renamed"},  // a store file, found in the data folder
  };
  std::vector<PackageEntry> entries;
  for (const Case& entry : cases) entries.push_back({entry.listed, entry.name});

  std::string archive, output;
  ASSERT_EQ(PackageBuilder(folders_).PackFiles(entries, "com.demo.app", kKey, archive, output), 0) << output;
  const Tree expected = {{"cover.png", "a"}, {"renamed.txt", "relative"}, {"_lmdev.bt.txt", "<time>"}};
  EXPECT_EQ(Unpacked(archive), expected);
  ExpectOnlyTheMarkerLeft();
}

TEST_F(PackageBuilderTest, ExitCodeAndOutputOfAFailedRunAndNothingLeftOfThePackage) {
  WriteFile(Store("com.demo.app/2/task.json"), AesEcbEncryptToBase64(kTask, kKey));
  const Tree store = FilesBelow(folders_.data);
  folders_.archiver = WriteFile(TestDir() + "bin/7zz", testsupport::HalfArchiveThenFail("WARNING: cannot open", 1));
  chmod(folders_.archiver.c_str(), 0755);

  std::string archive, output;
  EXPECT_EQ(PackageBuilder(folders_).PackFiles({{"com.demo.app/2/task.json", ""}}, "com.demo.app", kKey, archive,
                                               output),
            1);
  EXPECT_EQ(output, "WARNING: cannot open\n");
  EXPECT_EQ(archive, "");
  EXPECT_EQ(FilesBelow(folders_.data), store);
  ExpectOnlyTheMarkerLeft();
  // Neither the half archive nor the empty file that reserved its name.
  EXPECT_TRUE(fs::is_empty(folders_.zip_work));
  output.clear();
  EXPECT_EQ(PackageBuilder(folders_).PackFolder("com.demo.app", "set.zip", archive, output), 1);
  EXPECT_EQ(archive, "");
  EXPECT_TRUE(fs::is_empty(folders_.zip_work));

  folders_.archiver = TestDir() + "bin/no-7zz";
  output.clear();
  EXPECT_EQ(PackageBuilder(folders_).PackFiles({{"com.demo.app/2/task.json", ""}}, "com.demo.app", kKey, archive,
                                               output),
            -2);
  EXPECT_EQ(output, "");
  ExpectOnlyTheMarkerLeft();
}

// A quit while 7-Zip packs ends it and leaves no half archive, list file or staging folder;
// one requested before the call starts nothing.
TEST_F(PackageBuilderTest, AStopEndsSevenZipMidPackAndLeavesNothingOfThePackage) {
  // A sparse file of 64 GiB keeps 7-Zip busy far longer than the test waits.
  WriteFile(Store("com.demo.app/2/task.json"), AesEcbEncryptToBase64(kTask, kKey));
  fs::resize_file(WriteFile(Store("com.demo.app/2/big.bin"), ""), 64ull << 30);
  const std::vector<PackageEntry> entries = {{"com.demo.app/2/task.json", ""}, {"com.demo.app/2/big.bin", ""}};
  const auto zip_work_is_empty = [this] { return fs::is_empty(folders_.zip_work); };

  struct Case {
    const char* name;
    std::function<int(const PackageBuilder&, std::string&, std::string&)> pack;
  };
  const Case cases[] = {
      {"package",
       [&](const PackageBuilder& builder, std::string& archive, std::string& output) {
         return builder.PackFiles(entries, "com.demo.app", kKey, archive, output);
       }},
      {"folder",
       [](const PackageBuilder& builder, std::string& archive, std::string& output) {
         return builder.PackFolder("com.demo.app", "set.zip", archive, output);
       }},
  };
  for (const Case& c : cases) {
    std::stop_source quit;
    std::string archive = "unset", output;
    std::future<int> result = std::async(std::launch::async, [&] {
      return Bounded([&] { return c.pack(PackageBuilder(folders_, quit.get_token()), archive, output); });
    });
    // 7-Zip is writing once the archive lies beside its reserved name.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::distance(fs::directory_iterator(folders_.zip_work), fs::directory_iterator()) < 2) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << c.name << ": no archive begun";
      std::this_thread::sleep_for(20ms);
    }
    quit.request_stop();
    EXPECT_EQ(result.get(), kProcessStopped) << c.name << output;
    EXPECT_EQ(archive, "") << c.name;
    EXPECT_TRUE(zip_work_is_empty()) << c.name;
    EXPECT_FALSE(fs::exists(folders_.data + "/com.demo.app_list.txt")) << c.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(folders_.temp), fs::directory_iterator()),
              fs::exists(folders_.temp + "_lmdev.bt.txt") ? 1 : 0)
        << c.name;
  }

  std::stop_source quit;
  quit.request_stop();
  fs::remove(folders_.temp + "_lmdev.bt.txt");
  std::string archive, output;
  EXPECT_EQ(PackageBuilder(folders_, quit.get_token()).PackFiles(entries, "com.demo.app", kKey, archive, output), kProcessStopped);
  EXPECT_EQ(archive, "");
  EXPECT_TRUE(zip_work_is_empty());
  EXPECT_TRUE(fs::is_empty(folders_.temp));
  EXPECT_FALSE(fs::exists(folders_.data + "/com.demo.app_list.txt"));
}

TEST_F(PackageBuilderTest, FolderArchiveIsNamedWithTheSuffixAndHoldsTheFolder) {
  WriteFile(Store("sets/set1/a.txt"), "a");
  const std::string absolute = WriteFile(TestDir() + "train/set2/sub/b.txt", "b");
  struct Case {
    std::string folder;
    std::string suffix;
    Tree files;
  };
  const Case cases[] = {
      {"sets/set1", "set1.zip", {{"sets/set1/a.txt", "a"}}},
      {TestDir() + "train/set2", "", {{"set2/sub/b.txt", "b"}}},
  };
  for (const Case& c : cases) {
    std::string archive, output;
    ASSERT_EQ(PackageBuilder(folders_).PackFolder(c.folder, c.suffix, archive, output), 0) << output;
    EXPECT_TRUE(std::regex_match(archive, std::regex(".*/zip tmp/zip\\w{6}\\.tmp" + c.suffix))) << archive;
    EXPECT_EQ(Unpacked(archive), c.files) << c.folder;
    fs::remove_all(TestDir() + "unpacked");
  }
}

TEST_F(PackageBuilderTest, OneSevenZipRunStoresTheStagedTaskFileAmongTheOthers) {
  WriteFile(Store("com.demo.app/2/a.json"), "a");
  WriteFile(Store("com.demo.app/2/img/b.png"), "b");
  WriteFile(Store("com.demo.app/2/task.json"), AesEcbEncryptToBase64(kTask, kKey));
  WriteFile(Store("com.demo.app/2/sub/task.json"), AesEcbEncryptToBase64(kTask, kKey));
  WriteFile(Store("com.demo.app/2/sub/c.txt"), "c");
  const std::string outside = WriteFile(TestDir() + "pics/x.png", "png");
  // Counts its runs, then is the real 7zz.
  const std::string runs = TestDir() + "runs.txt";
  folders_.archiver = WriteFile(TestDir() + "bin/7zz", "#!/bin/sh\necho run >> '" + runs + "'\nexec " +
                                                          kSystemArchiverPath + " \"$@\"\n");
  chmod(folders_.archiver.c_str(), 0755);
  const Tree store = FilesBelow(folders_.data);

  std::string archive, output;
  ASSERT_EQ(PackageBuilder(folders_).PackFiles({{"com.demo.app/2/task.json", ""},
                                                {"com.demo.app/2/a.json", ""},
                                                {"com.demo.app/2/img", ""},
                                                {"com.demo.app/2/sub/task.json", ""},
                                                {outside, "cover"}},
                                               "com.demo.app", kKey, archive, output),
            0)
      << output;
  EXPECT_EQ(ReadFile(runs), "run\n");
  // 7-Zip's own order, as it stored the two runs of before.
  const std::vector<std::string> names = {"_lmdev.bt.txt",           "com.demo.app/2/a.json",
                                          "com.demo.app/2/img",      "com.demo.app/2/img/b.png",
                                          "com.demo.app/2/sub/task.json", "com.demo.app/2/task.json",
                                          "cover.png"};
  EXPECT_EQ(EntryNames(archive), names);
  const Tree expected = {{"com.demo.app/2/a.json", "a"},           {"com.demo.app/2/img/b.png", "b"},
                         {"com.demo.app/2/task.json", kTask},      {"com.demo.app/2/sub/task.json", kTask},
                         {"cover.png", "png"},                     {"_lmdev.bt.txt", "<time>"}};
  EXPECT_EQ(Unpacked(archive), expected);
  EXPECT_EQ(FilesBelow(folders_.data), store);
  ExpectOnlyTheMarkerLeft();
}

TEST_F(PackageBuilderTest, OnlyRegularFilesAndFoldersOfThemArePackedAndNothingWaitsOnTheRest) {
  WriteFile(Store("com.demo.app/2/a.json"), "a");
  MakeFifo(Store("com.demo.app/2/p.json"));
  WriteFile(Store("com.demo.app/2/img/b.png"), "b");
  MakeFifo(Store("com.demo.app/2/img/q.png"));
  fs::create_symlink("/dev/zero", Store("com.demo.app/2/img/zero.png"));
  const std::string pipe = MakeFifo(TestDir() + "pipes/fifo.png");
  WriteFile(TestDir() + "set/x.txt", "x");
  MakeFifo(TestDir() + "set/sub/f\nline");

  std::string archive, output;
  const int code = Bounded([&] {
    return PackageBuilder(folders_).PackFiles({{"com.demo.app/2/a.json", ""},
                                               {"com.demo.app/2/p.json", ""},
                                               {"/dev/zero", ""},
                                               {pipe, ""},
                                               {"com.demo.app/2/img", ""},
                                               {TestDir() + "set", ""},
                                               {pipe, "copy"},
                                               {"/dev/zero", "zero"}},
                                              "com.demo.app", kKey, archive, output);
  });
  ASSERT_EQ(code, 0) << output;
  const Tree expected = {{"com.demo.app/2/a.json", "a"},
                         {"com.demo.app/2/img/b.png", "b"},
                         {"set/x.txt", "x"},
                         {"_lmdev.bt.txt", "<time>"}};
  EXPECT_EQ(Unpacked(archive), expected);
  ExpectOnlyTheMarkerLeft();

  fs::remove_all(TestDir() + "unpacked");
  const int folder_code = Bounded([&] { return PackageBuilder(folders_).PackFolder(TestDir() + "set", "", archive, output); });
  ASSERT_EQ(folder_code, 0) << output;
  EXPECT_EQ(Unpacked(archive), (Tree{{"set/x.txt", "x"}}));
}

// Links inside packed folders: followed to files and folders inside the data folder (inside
// the folder itself where it was named by an absolute path, and for PackFolder), never out,
// never round a loop; dangling links and the programs' temporary files are left out.
TEST_F(PackageBuilderTest, LinksInFoldersAreFollowedOnlyInsideAndNeverRoundALoop) {
  WriteFile(Store("com.demo.app/2/a.json"), "a");
  WriteFile(Store("com.demo.app/2/sub/b.txt"), "b");
  WriteFile(Store("com.demo.app/2/.lumora-Ab12Cd.tmp"), "half written");
  WriteFile(Store("com.other/1/c.txt"), "c");
  fs::create_directory_symlink("..", Store("com.demo.app/2/sub/up"));
  fs::create_directory_symlink(".", Store("com.demo.app/2/sub/self"));
  fs::create_directory_symlink("../../../com.demo.app/2", Store("com.demo.app/2/sub/version"));
  fs::create_directory_symlink("../../com.other/1", Store("com.demo.app/2/other"));
  fs::create_symlink("sub/b.txt", Store("com.demo.app/2/b.txt"));
  fs::create_symlink("/nonexistent", Store("com.demo.app/2/dang"));
  // Two folders that lead into each other: a loop through links that are not ancestors.
  fs::create_directories(Store("com.demo.app/2/x"));
  fs::create_directories(Store("com.demo.app/2/y"));
  fs::create_directory_symlink("../y", Store("com.demo.app/2/x/to-y"));
  fs::create_directory_symlink("../x", Store("com.demo.app/2/y/to-x"));
  WriteFile(TestDir() + "outside/secret.txt", "secret");
  fs::create_directory_symlink(TestDir() + "outside", Store("com.demo.app/2/leak"));
  fs::create_symlink(TestDir() + "outside/secret.txt", Store("com.demo.app/2/leak.txt"));
  WriteFile(TestDir() + "set/x.txt", "x");
  fs::create_directory_symlink(folders_.data, TestDir() + "set/data");
  fs::create_directory_symlink("..", TestDir() + "set/up");

  std::string archive, output;
  ASSERT_EQ(Bounded([&] {
              return PackageBuilder(folders_).PackFiles({{"com.demo.app/2", ""}, {TestDir() + "set", ""}},
                                                        "com.demo.app", kKey, archive, output);
            }),
            0)
      << output;
  const Tree expected = {{"com.demo.app/2/a.json", "a"},     {"com.demo.app/2/sub/b.txt", "b"},
                         {"com.demo.app/2/b.txt", "b"},      {"com.demo.app/2/other/c.txt", "c"},
                         {"set/x.txt", "x"},                 {"_lmdev.bt.txt", "<time>"}};
  EXPECT_EQ(Unpacked(archive), expected);
  // Each of the two folders once below the other, without the way back.
  EXPECT_TRUE(fs::is_directory(TestDir() + "unpacked/com.demo.app/2/x/to-y"));
  EXPECT_FALSE(fs::exists(TestDir() + "unpacked/com.demo.app/2/x/to-y/to-x"));
  ExpectOnlyTheMarkerLeft();

  fs::remove_all(TestDir() + "unpacked");
  ASSERT_EQ(Bounded([&] { return PackageBuilder(folders_).PackFolder("com.demo.app/2/sub", "", archive, output); }), 0)
      << output;
  EXPECT_EQ(Unpacked(archive), (Tree{{"com.demo.app/2/sub/b.txt", "b"}}));
}

// A listed entry gone or past the path limit by the time it is packed is not left out
// quietly: the package fails (7-Zip reports what it cannot open).
TEST_F(PackageBuilderTest, AListedEntryThatCannotBeExaminedFailsThePackage) {
  WriteFile(Store("com.demo.app/2/a.json"), "a");
  const std::vector<PackageEntry> cases[] = {
      {{"com.demo.app/2/a.json", ""}, {"com.demo.app/2/gone.json", ""}},
      {{"com.demo.app/2/a.json", ""}, {"/" + std::string(5000, 'n'), ""}},
  };
  for (const std::vector<PackageEntry>& entries : cases) {
    std::string archive, output;
    EXPECT_NE(PackageBuilder(folders_).PackFiles(entries, "com.demo.app", kKey, archive, output), 0)
        << entries.back().listed.substr(0, 40);
    EXPECT_EQ(archive, "");
    EXPECT_TRUE(fs::is_empty(folders_.zip_work));
    EXPECT_FALSE(fs::exists(folders_.data + "/com.demo.app_list.txt"));
    fs::remove(folders_.temp + "_lmdev.bt.txt");
    EXPECT_TRUE(fs::is_empty(folders_.temp)) << "no staging folder";
  }
}

// The mirror 7-Zip packs from keeps what it stores of ordinary files and folders: names,
// times, permissions, sizes and contents come out as 7-Zip stores them in place.
TEST_F(PackageBuilderTest, OrdinaryFilesAndFoldersAreStoredAsSevenZipStoresThemInPlace) {
  WriteFile(Store("com.demo.app/2/a.json"), "a");
  WriteFile(Store("com.demo.app/2/sub/b.txt"), "b");
  WriteFile(Store("com.demo.app/2/ro/c.txt"), "c");
  fs::create_directories(Store("com.demo.app/2/empty"));
  fs::permissions(Store("com.demo.app/2/sub/b.txt"), fs::perms(0640));
  fs::permissions(Store("com.demo.app/2/sub"), fs::perms(0750));
  const auto old = fs::file_time_type::clock::now() - 1000h;
  for (const char* path : {"com.demo.app/2/sub", "com.demo.app/2/empty", "com.demo.app/2/ro", "com.demo.app/2"}) {
    fs::last_write_time(Store(path), old);
  }
  fs::permissions(Store("com.demo.app/2/ro"), fs::perms(0555));
  // The technical listing without the archive's own name.
  const auto listing = [](const std::string& archive) {
    std::string text;
    EXPECT_EQ(RunProcessHidden({kSystemArchiverPath, "l", "-slt", "-ba", "--", archive}, TestDir(), text), 0);
    return text;
  };

  std::string archive, output;
  ASSERT_EQ(PackageBuilder(folders_).PackFolder("com.demo.app/2", "", archive, output), 0) << output;
  const std::string in_place = TestDir() + "in-place.tmp";
  ASSERT_EQ(SevenZip(kSystemArchiverPath, folders_.data).Pack(in_place, {"com.demo.app/2"}, output), 0) << output;
  EXPECT_EQ(listing(archive), listing(in_place));

  ASSERT_EQ(PackageBuilder(folders_).PackFiles({{"com.demo.app/2/sub", ""}, {"com.demo.app/2/a.json", ""}},
                                               "com.demo.app", kKey, archive, output),
            0)
      << output;
  const std::string list = WriteFile(TestDir() + "list.txt", "com.demo.app/2/sub\r\ncom.demo.app/2/a.json\r\n" +
                                                                  folders_.temp + "_lmdev.bt.txt\r\n");
  const std::string listed_in_place = TestDir() + "listed-in-place.tmp";
  ASSERT_EQ(SevenZip(kSystemArchiverPath, folders_.data).PackList(listed_in_place, list, output), 0) << output;
  EXPECT_EQ(listing(archive), listing(listed_in_place));
  ExpectOnlyTheMarkerLeft();
}

TEST_F(PackageBuilderTest, CopyNamesThatAreNotOnePlainNameAreLeftOut) {
  WriteFile(Store("com.demo.app/2/noext"), "no extension");
  WriteFile(Store("com.other/1/secret.txt"), "another application's");
  const std::vector<std::string> unusable = {"..\ncom.other", "..", "a/b", "-sdel", "@list", "tab\tname",
                                             "\"quoted\"", "del\x7f"};
  std::vector<PackageEntry> entries;
  for (const std::string& name : unusable) entries.push_back({"com.demo.app/2/noext", name});
  entries.push_back({"com.demo.app/2/noext", "plain"});

  std::string archive, output;
  ASSERT_EQ(PackageBuilder(folders_).PackFiles(entries, "com.demo.app", kKey, archive, output), 0) << output;
  const Tree expected = {{"plain", "no extension"}, {"_lmdev.bt.txt", "<time>"}};
  EXPECT_EQ(Unpacked(archive), expected);
  ExpectOnlyTheMarkerLeft();
}

}  // namespace
