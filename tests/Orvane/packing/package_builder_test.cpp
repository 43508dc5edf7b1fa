// Building packages with the real 7zz: what the archive holds (checked by unpacking it),
// task files packed as plain JSON while the store stays byte for byte, copies that cannot
// be made, and what is left behind when 7-Zip fails.

#include "Orvane/packing/package_builder.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>

#include "Orvane/packing/seven_zip.h"
#include "common/misctools/misctools.h"
#include "common/text/textcodec.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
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
  folders_.archiver = WriteFile(TestDir() + "bin/7zz", "#!/bin/sh\necho 'WARNING: cannot open'\nexit 1\n");
  chmod(folders_.archiver.c_str(), 0755);

  std::string archive, output;
  EXPECT_EQ(PackageBuilder(folders_).PackFiles({{"com.demo.app/2/task.json", ""}}, "com.demo.app", kKey, archive,
                                               output),
            1);
  EXPECT_EQ(output, "WARNING: cannot open\n");
  EXPECT_EQ(FilesBelow(folders_.data), store);
  ExpectOnlyTheMarkerLeft();

  folders_.archiver = TestDir() + "bin/no-7zz";
  output.clear();
  EXPECT_EQ(PackageBuilder(folders_).PackFiles({{"com.demo.app/2/task.json", ""}}, "com.demo.app", kKey, archive,
                                               output),
            -2);
  EXPECT_EQ(output, "");
  ExpectOnlyTheMarkerLeft();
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

}  // namespace
