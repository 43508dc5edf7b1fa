// The store's file steps report whether they worked.

#include "Orvane/store/local_data_files.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Orvane/store/whole_file.h"
#include "platform/temp_file.h"
#include "platform/unique_fd.h"

#include "tests/support/test_env.h"

namespace {

using testsupport::ReadFile;
using testsupport::TestDir;
using testsupport::WriteFile;

TEST(LocalDataFiles, FileStepsReportTheirResult) {
  const std::string blocked = WriteFile(TestDir() + "blocked", "a file where a folder should be");

  EXPECT_TRUE(CreateParentFolder(TestDir() + "new/deeper/a.txt"));
  EXPECT_FALSE(CreateParentFolder(blocked + "/a.txt"));

  EXPECT_TRUE(WriteFileRow(TestDir() + "new/deeper/a.txt", true, "text"));
  EXPECT_EQ(ReadFile(TestDir() + "new/deeper/a.txt"), "text");
  EXPECT_TRUE(WriteFileRow(TestDir() + "b.bin", false, "data:x;base64,AAEC"));
  EXPECT_EQ(ReadFile(TestDir() + "b.bin"), std::string("\x00\x01\x02", 3));
  EXPECT_FALSE(WriteFileRow(TestDir() + "c.bin", false, "no payload here"));
  EXPECT_FALSE(WriteFileRow(blocked + "/a.txt", true, "text"));

  EXPECT_TRUE(DeletePath(TestDir() + "new/"));
  EXPECT_TRUE(DeletePath(TestDir() + "new"));  // nothing left: no error
  EXPECT_FALSE(DeletePath(blocked + "/a.txt"));
  EXPECT_TRUE(DeletePath(blocked));
  struct stat status {};
  EXPECT_NE(lstat(blocked.c_str(), &status), 0);
}

// While a file is written its new content lies beside it under the programs' one
// temporary name (of one length whatever the file's name), which folder work leaves out.
TEST(LocalDataFiles, AFileBeingWrittenLiesUnderTheOwnTemporaryName) {
  const std::string folder = TestDir() + "v/";
  std::vector<std::string> beside;
  const auto fill = [&](int fd) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) beside.push_back(entry.path().filename());
    return platform::WriteAll(fd, "new");
  };
  for (const std::string& name : {std::string("a.txt"), std::string(255, 'n')}) {
    SCOPED_TRACE(name.size());
    WriteFile(folder + name, "old");
    beside.clear();
    ASSERT_TRUE(ReplaceFile(folder + name, AtLink::kReplaceTarget, std::nullopt, fill));
    ASSERT_EQ(beside.size(), 2u);
    const std::string temporary = beside[0] == name ? beside[1] : beside[0];
    EXPECT_TRUE(platform::IsOwnTemporaryName(temporary)) << temporary;
    EXPECT_EQ(temporary.size(), std::string(".lumora-XXXXXX.tmp").size()) << temporary;
    EXPECT_EQ(ReadFile(folder + name), "new");
    std::filesystem::remove(folder + name);
  }
}

}  // namespace
