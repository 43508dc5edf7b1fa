// The store's file steps report whether they worked.

#include "Orvane/store/local_data_files.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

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

}  // namespace
