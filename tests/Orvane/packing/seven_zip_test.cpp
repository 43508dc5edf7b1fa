// The 7-Zip commands against Debian's real 7zz: entry names in the archive, names that
// look like switches, list files or wildcards, and the exit-code rule.

#include "Orvane/packing/seven_zip.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "common/misctools/misctools.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TestDir;
using testsupport::WriteFile;

// Every regular file below a folder, by its path relative to the folder, with its content.
std::map<std::string, std::string> Tree(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = ReadFile(entry.path());
  }
  return files;
}

class SevenZipTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(work_); }

  // Unpacks an archive into a fresh folder and returns what came out.
  std::map<std::string, std::string> Unpacked(const std::string& archive) {
    // Each call counts up unpacked_, so the targets are out1, out2 and so on, and no file from an
    // earlier unpack in the same test can show up in this tree.
    const std::string target = TestDir() + "out" + std::to_string(++unpacked_);
    std::string output;
    // EXPECT_EQ rather than ASSERT_EQ, because gtest's ASSERT macros can only be used in functions
    // that return void.
    EXPECT_EQ(seven_zip_.Unpack(archive, target, output), 0) << output;
    return Tree(target);
  }

  // work_ is declared before seven_zip_ and members are built in declaration order, so the folder
  // path is set before SevenZip receives it.
  const std::string work_ = TestDir() + "work";
  const SevenZip seven_zip_{kSystemArchiverPath, work_};
  int unpacked_ = 0;
};

TEST_F(SevenZipTest, ListKeepsRelativePathsAndPutsAbsoluteFilesAtTheRoot) {
  WriteFile(work_ + "/A/2/a.json", "a");
  // "zz*" is listed while "zzz" is not; since "zzz" is missing from the expected tree, the list
  // entry is taken as a literal name and not as a wildcard.
  WriteFile(work_ + "/A/2/zz*", "star");
  WriteFile(work_ + "/A/2/zzz", "not listed");
  // Names that start with '@' or '-' would otherwise be read by 7-Zip as a list file or a switch.
  WriteFile(work_ + "/@etc/h", "at");
  WriteFile(work_ + "/-sdel/q", "dash");
  // An absolute path outside work_ is expected at the archive root as "cover.png", with no
  // folders.
  const std::string outside = WriteFile(TestDir() + "elsewhere/cover.png", "png");
  // Lines end in CRLF, so the list reading must drop the '\r' from each name.
  const std::string list = WriteFile(TestDir() + "list.txt", "A/2/a.json\r\nA/2/zz*\r\n@etc/h\r\n-sdel/q\r\n" +
                                                                  outside + "\r\n");
  // The ".tmp" name gets no extension of 7-Zip's own and is a zip archive all the same.
  const std::string archive = TestDir() + "zipAb12Cd.tmp";
  std::string output;
  ASSERT_EQ(seven_zip_.PackList(archive, list, output), 0) << output;
  EXPECT_EQ(ReadFile(archive).substr(0, 4), std::string("PK\x03\x04"));

  const std::map<std::string, std::string> expected = {
      {"A/2/a.json", "a"}, {"A/2/zz*", "star"}, {"@etc/h", "at"}, {"-sdel/q", "dash"}, {"cover.png", "png"}};
  EXPECT_EQ(Unpacked(archive), expected);
  // "-sdel" is the 7-Zip switch that deletes files after packing; the file surviving shows the
  // folder name was taken as an operand.
  EXPECT_EQ(ReadFile(work_ + "/-sdel/q"), "dash") << "packed, not deleted";
}

TEST_F(SevenZipTest, NamedOperandsAreNeverSwitchesOrListFiles) {
  WriteFile(work_ + "/-sdel/q", "dash");
  WriteFile(work_ + "/@list", "at");
  WriteFile(TestDir() + "set1/sub/x.txt", "x");
  const std::string archive = TestDir() + "zipAb12Cd.tmpset1.zip";
  std::string output;
  // Relative operands are resolved against work_; the absolute folder is stored under its last
  // component, which gives "set1/sub/x.txt".
  ASSERT_EQ(seven_zip_.Pack(archive, {"-sdel", "@list", TestDir() + "set1"}, output), 0) << output;

  const std::map<std::string, std::string> expected = {{"-sdel/q", "dash"}, {"@list", "at"}, {"set1/sub/x.txt", "x"}};
  EXPECT_EQ(Unpacked(archive), expected);
  EXPECT_TRUE(fs::exists(work_ + "/-sdel/q"));
}

TEST_F(SevenZipTest, UnpackOverwritesExistingFiles) {
  WriteFile(work_ + "/f.txt", "new");
  const std::string archive = TestDir() + "a.tmp";
  std::string output;
  ASSERT_EQ(seven_zip_.Pack(archive, {"f.txt"}, output), 0) << output;

  // The target folder is named like the "-o" output switch, and already holds an "old" copy that
  // the unpack must replace.
  const std::string target = WriteFile(TestDir() + "-o/f.txt", "old");
  EXPECT_EQ(seven_zip_.Unpack(archive, TestDir() + "-o", output), 0) << output;
  EXPECT_EQ(ReadFile(target), "new");
}

TEST_F(SevenZipTest, ResultIsTheExitCodeWithTheProgramsOutput) {
  std::string output;
  // The expected codes are 1 for a missing input file, 2 for an archive that does not exist, and
  // -2 with no output at all when the program cannot be started.
  EXPECT_EQ(seven_zip_.Pack(TestDir() + "a.tmp", {"missing.txt"}, output), 1) << "a warning";
  EXPECT_NE(output.find("missing.txt"), std::string::npos) << output;

  output.clear();
  EXPECT_EQ(seven_zip_.Unpack(TestDir() + "no-such.zip", TestDir() + "out", output), 2);
  EXPECT_NE(output.find("no-such.zip"), std::string::npos) << output;

  output.clear();
  const SevenZip absent(TestDir() + "no-7zz", work_);
  EXPECT_EQ(absent.Pack(TestDir() + "a.tmp", {"f.txt"}, output), -2);
  EXPECT_EQ(output, "");
}

}  // namespace
