// Building packages with the real 7zz: what the archive holds (checked by unpacking it),
// task files packed as plain JSON while the store stays byte for byte, copies that cannot
// be made, and what is left behind when 7-Zip fails.

#include "Orvane/packing/package_builder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
#include "common/logging/logging.h"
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

  // True once the temporary folder holds no staging folder: the builder removes it after it
  // returned, off its thread.
  bool StagingGone() const {
    return testsupport::WaitFor(
        [this] {
          for (const auto& entry : fs::directory_iterator(folders_.temp)) {
            if (entry.path().filename().string().starts_with("pack")) return false;
          }
          return true;
        },
        30s);
  }

  // Nothing of a package is left but the marker (and the archive in its folder).
  void ExpectOnlyTheMarkerLeft() {
    EXPECT_TRUE(StagingGone());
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

  // Every regular file below the test's folder that holds text.
  static std::vector<std::string> FilesHolding(const std::string& text) {
    std::vector<std::string> holding;
    for (auto entry = fs::recursive_directory_iterator(TestDir(), fs::directory_options::skip_permission_denied);
         entry != fs::recursive_directory_iterator(); ++entry) {
      if (fs::is_regular_file(fs::symlink_status(entry->path())) &&
          ReadFile(entry->path()).find(text) != std::string::npos) {
        holding.push_back(entry->path());
      }
    }
    return holding;
  }

  // The staging folders in the temporary folder.
  std::vector<std::string> Stagings() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folders_.temp)) {
      if (entry.path().filename().string().starts_with("pack")) found.push_back(entry.path());
    }
    return found;
  }

  // The start of a 7-Zip script that reads its list file (the last argument, "@<list>")
  // first: 7-Zip may start before its list is whole, and waits at its open until it is.
  static constexpr char kReadsItsList[] = "#!/bin/sh\nfor a; do list=\"${a#@}\"; done; cat \"$list\" > /dev/null\n";

  // A 7-Zip that writes "<folder>/running" once it has its list, then waits (at most 60 s)
  // for "<folder>/go" before it is the real one.
  std::string GatedArchiver(const std::string& folder) {
    const std::string path = WriteFile(folder + "/7zz", std::string(kReadsItsList) +
                                                        "touch '" + folder + "/running'\n"
                                                        "i=0; while [ ! -e '" + folder + "/go' ] && [ $i -lt 1200 ]; "
                                                        "do sleep 0.05; i=$((i+1)); done\n"
                                                        "exec " + kSystemArchiverPath + " \"$@\"\n");
    chmod(path.c_str(), 0755);
    return path;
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
    EXPECT_TRUE(StagingGone()) << c.name;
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
  EXPECT_TRUE(StagingGone());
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
    EXPECT_TRUE(StagingGone());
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

// The decrypted text of a task file lies in a file of memory while 7-Zip reads it: never
// on a disk, not even while 7-Zip runs, and gone with the package.
TEST_F(PackageBuilderTest, TheDecryptedTaskFileNeverLiesOnADisk) {
  WriteFile(Store("com.demo.app/2/task.json"), AesEcbEncryptToBase64(kTask, kKey));
  const std::string gate = TestDir() + "gate";
  folders_.archiver = GatedArchiver(gate);
  std::string archive, output;
  std::future<int> packed = std::async(std::launch::async, [&] {
    return PackageBuilder(folders_).PackFiles({{"com.demo.app/2/task.json", ""}}, "com.demo.app", kKey, archive, output);
  });
  ASSERT_TRUE(testsupport::WaitFor([&] { return fs::exists(gate + "/running"); }, 30s));
  EXPECT_EQ(FilesHolding(kTask), std::vector<std::string>()) << "while 7-Zip runs";
  WriteFile(gate + "/go", "");
  ASSERT_EQ(packed.get(), 0) << output;
  EXPECT_EQ(FilesHolding(kTask), std::vector<std::string>{archive}) << "after the package: the package only";
  EXPECT_EQ(Unpacked(archive), (Tree{{"com.demo.app/2/task.json", kTask}, {"_lmdev.bt.txt", "<time>"}}));
}

// A package whose process is killed while 7-Zip runs leaves its staging folder, with
// nothing decrypted in it; the next start removes it, but not the staging folder of a
// package that another running program is making.
TEST_F(PackageBuilderTest, AKilledPackagesStagingGoesAtTheNextStartWhileALiveOneStays) {
  WriteFile(Store("com.demo.app/2/task.json"), AesEcbEncryptToBase64(kTask, kKey));
  WriteFile(Store("com.demo.app/2/a.json"), "a");
  const std::vector<PackageEntry> entries = {{"com.demo.app/2/task.json", ""}, {"com.demo.app/2/a.json", ""}};
  const std::string killed_gate = TestDir() + "killed";
  const std::string live_gate = TestDir() + "live";
  PackageBuilder::Folders killed_folders = folders_;
  killed_folders.archiver = GatedArchiver(killed_gate);
  folders_.archiver = GatedArchiver(live_gate);

  const pid_t killed = fork();
  ASSERT_GE(killed, 0);
  if (killed == 0) {
    std::string archive, output;
    _exit(PackageBuilder(killed_folders).PackFiles(entries, "com.demo.app", kKey, archive, output) == 0 ? 0 : 1);
  }
  const bool started = testsupport::WaitFor([&] { return fs::exists(killed_gate + "/running"); }, 30s);
  kill(killed, SIGKILL);
  ASSERT_EQ(waitpid(killed, nullptr, 0), killed);
  ASSERT_TRUE(started);
  const std::vector<std::string> left = Stagings();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(FilesHolding(kTask), std::vector<std::string>());

  std::string archive, output;
  std::future<int> live = std::async(std::launch::async, [&] {
    return PackageBuilder(folders_).PackFiles(entries, "com.demo.app", kKey, archive, output);
  });
  ASSERT_TRUE(testsupport::WaitFor([&] { return fs::exists(live_gate + "/running"); }, 30s));
  ASSERT_EQ(Stagings().size(), 2u);
  EXPECT_EQ(RemovePackingLeftovers(folders_.temp), 1u);
  const std::vector<std::string> staying = Stagings();
  ASSERT_EQ(staying.size(), 1u);
  EXPECT_NE(staying[0], left[0]) << "the killed package's staging went, the live one's stayed";
  WriteFile(live_gate + "/go", "");
  ASSERT_EQ(live.get(), 0) << output;
  EXPECT_EQ(Unpacked(archive),
            (Tree{{"com.demo.app/2/task.json", kTask}, {"com.demo.app/2/a.json", "a"}, {"_lmdev.bt.txt", "<time>"}}));
  EXPECT_TRUE(StagingGone());
}

// Names the user gave that merely begin as the programs' temporary names are packed; only
// the exact form the programs write is left out.
TEST_F(PackageBuilderTest, OnlyTheProgramsOwnTemporaryFilesAreLeftOut) {
  const Tree users = {{"com.demo.app/2/.lumora-notes.txt", "notes"},
                      {"com.demo.app/2/sub/.lumora-keep", ""},
                      {"com.demo.app/2/.lumora-Ab12C.tmp", "five letters"},
                      {"com.demo.app/2/a.json", "a"}};
  for (const auto& [path, content] : users) WriteFile(Store(path), content);
  WriteFile(Store("com.demo.app/2/.lumora-Ab12Cd.tmp"), "half written");
  WriteFile(Store("com.demo.app/2/sub/.lumora-Zz99Yy.tmp"), "half written");

  std::string archive, output;
  ASSERT_EQ(PackageBuilder(folders_).PackFiles({{"com.demo.app/2", ""}}, "com.demo.app", kKey, archive, output), 0)
      << output;
  Tree expected = users;
  expected["_lmdev.bt.txt"] = "<time>";
  EXPECT_EQ(Unpacked(archive), expected);
  fs::remove_all(TestDir() + "unpacked");
  ASSERT_EQ(PackageBuilder(folders_).PackFiles({{"com.demo.app/2/.lumora-notes.txt", ""}}, "com.demo.app", kKey,
                                               archive, output),
            0)
      << output;
  EXPECT_EQ(Unpacked(archive), (Tree{{"com.demo.app/2/.lumora-notes.txt", "notes"}, {"_lmdev.bt.txt", "<time>"}}));
  ExpectOnlyTheMarkerLeft();
}

// A line break in a copy's path would split its log line in two and forge the second.
TEST_F(PackageBuilderTest, ALineBreakInALoggedPathCannotForgeALogLine) {
  ASSERT_FALSE(InitFileLogger(TestDir(), "packing.txt").empty());
  const std::string forged = "[error]-[2026-01-01 00:00:00] \"forged\"";
  const std::string missing = TestDir() + "pics/x\n" + forged + ".png";
  std::string archive, output;
  ASSERT_EQ(PackageBuilder(folders_).PackFiles({{missing, "cover"}}, "com.demo.app", kKey, archive, output), 0)
      << output;
  std::vector<std::string> copy_lines;
  std::istringstream log(ReadFile(TestDir() + "logs/main/packing.txt"));
  for (std::string line; std::getline(log, line);) {
    EXPECT_FALSE(line.starts_with(forged)) << line;
    if (line.find("copy file fail") != std::string::npos) copy_lines.push_back(line);
  }
  ASSERT_EQ(copy_lines.size(), 1u);
  EXPECT_NE(copy_lines[0].find("pics/x%0A" + forged + ".png -> "), std::string::npos) << copy_lines[0];
}

// A file swapped for a FIFO after the walk checked it (as 7-Zip starts) never reaches
// 7-Zip, which would wait on it for good: 7-Zip reads the file the walk checked.
TEST_F(PackageBuilderTest, AFileSwappedForAFifoAfterTheWalkCannotReachSevenZip) {
  const std::string a = WriteFile(Store("com.demo.app/2/a.json"), "a");
  const std::string b = WriteFile(Store("com.demo.app/2/img/b.png"), "b");
  const std::string x = WriteFile(TestDir() + "pics/x.png", "x");
  const std::string y = WriteFile(TestDir() + "pics/y.png", "y");
  std::string swap;
  for (const std::string& path : {a, b, x, y}) {
    swap += "rm -f '" + path + "'; mkfifo '" + path + "'\n";
    fifos_.push_back(path);
  }
  folders_.archiver =
      WriteFile(TestDir() + "bin/7zz", std::string(kReadsItsList) + swap + "exec " + kSystemArchiverPath + " \"$@\"\n");
  chmod(folders_.archiver.c_str(), 0755);

  std::string archive, output;
  ASSERT_EQ(Bounded([&] {
              return PackageBuilder(folders_).PackFiles(
                  {{"com.demo.app/2/a.json", ""}, {"com.demo.app/2/img", ""}, {x, ""}, {y, "cover"}},
                  "com.demo.app", kKey, archive, output);
            }),
            0)
      << output;
  EXPECT_EQ(Unpacked(archive), (Tree{{"com.demo.app/2/a.json", "a"},
                                     {"com.demo.app/2/img/b.png", "b"},
                                     {"x.png", "x"},
                                     {"cover.png", "y"},
                                     {"_lmdev.bt.txt", "<time>"}}));
}

// Many listed files are placed several at a time; the archive is what 7-Zip packing them
// in place makes: names, sizes, times, permissions and contents.
TEST_F(PackageBuilderTest, ManyListedFilesGoOutAsSevenZipPacksThemInPlace) {
  std::vector<PackageEntry> entries;
  std::string list;
  const auto old = fs::file_time_type::clock::now() - 1000h;
  for (int i = 0; i < 300; ++i) {
    const std::string relative = "com.demo.app/2/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".bin";
    WriteFile(Store(relative), testsupport::RandomBytes(static_cast<std::size_t>(i) * 37, static_cast<unsigned>(i)));
    fs::permissions(Store(relative), fs::perms(i % 2 ? 0640 : 0604));
    fs::last_write_time(Store(relative), old + std::chrono::minutes(i));
    entries.push_back({relative, ""});
    list += relative + "\r\n";
  }
  std::string archive, output;
  ASSERT_EQ(PackageBuilder(folders_).PackFiles(entries, "com.demo.app", kKey, archive, output), 0) << output;
  const std::string list_file = WriteFile(TestDir() + "list.txt", list + folders_.temp + "_lmdev.bt.txt\r\n");
  const std::string in_place = TestDir() + "in-place.tmp";
  ASSERT_EQ(SevenZip(kSystemArchiverPath, folders_.data).PackList(in_place, list_file, output), 0) << output;
  const auto listing = [](const std::string& path) {
    std::string text;
    EXPECT_EQ(RunProcessHidden({kSystemArchiverPath, "l", "-slt", "-ba", "--", path}, TestDir(), text), 0);
    return text;
  };
  EXPECT_EQ(listing(archive), listing(in_place));
  ExpectOnlyTheMarkerLeft();
}

// Files on another file system than the staging folder cannot be hard-linked into it: they
// are held open and reached through /proc while 7-Zip runs, and copied in beyond the
// descriptors the program can spare. The archive is what 7-Zip packing in place makes.
TEST_F(PackageBuilderTest, FilesOnAnotherFileSystemGoOutAsSevenZipPacksThemInPlace) {
  const std::string folder = "/dev/shm/packing-test-" + std::to_string(getpid());
  struct stat shm {}, temp {};
  if (stat("/dev/shm", &shm) != 0 || stat(folders_.temp.c_str(), &temp) != 0 || shm.st_dev == temp.st_dev) {
    GTEST_SKIP() << "needs /dev/shm on a file system of its own";
  }
  struct Remove {
    std::string path;
    ~Remove() { fs::remove_all(path); }
  } remove{folder};
  for (int i = 0; i < 40; ++i) {
    const std::string file = WriteFile(folder + "/set/f" + std::to_string(i) + ".txt", std::string(i * 11, 'x'));
    fs::permissions(file, fs::perms(i % 2 ? 0640 : 0600));
  }
  // A quarter of 64 descriptors: 16 files are held, the others copied.
  rlimit before {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  const rlimit few{64, before.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
  std::string archive, output;
  const int code = PackageBuilder(folders_).PackFolder(folder + "/set", "", archive, output);
  setrlimit(RLIMIT_NOFILE, &before);
  ASSERT_EQ(code, 0) << output;
  const std::string in_place = TestDir() + "in-place.tmp";
  ASSERT_EQ(SevenZip(kSystemArchiverPath, folder).Pack(in_place, {"set"}, output), 0) << output;
  const auto listing = [](const std::string& path) {
    std::string text;
    EXPECT_EQ(RunProcessHidden({kSystemArchiverPath, "l", "-slt", "-ba", "--", path}, TestDir(), text), 0);
    return text;
  };
  EXPECT_EQ(listing(archive), listing(in_place));
  EXPECT_TRUE(StagingGone());
}

}  // namespace
