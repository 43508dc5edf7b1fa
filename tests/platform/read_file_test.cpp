#include "platform/read_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/test_env.h"

namespace {

TEST(ReadSmallFile, ReadsWholeFilesUpToTheCap) {
  const std::string path = testsupport::WriteFile(testsupport::TestDir() + "f", std::string(10000, 'x'));
  EXPECT_EQ(platform::ReadSmallFile(path), std::string(10000, 'x'));
  EXPECT_EQ(platform::ReadSmallFile(path, 10000), std::string(10000, 'x'));
  EXPECT_EQ(platform::ReadSmallFile(path, 9999), std::nullopt);
  EXPECT_EQ(platform::ReadSmallFile(testsupport::TestDir() + "missing"), std::nullopt);
  EXPECT_EQ(platform::ReadSmallFile(testsupport::TestDir()), std::nullopt);
  // Files of /proc report a size of 0 and are still read whole.
  const std::optional<std::string> status = platform::ReadSmallFile("/proc/self/status");
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->find("\nUid:"), std::string::npos);
}

TEST(ReadLinkTarget, ReadsTargetsOfAnyLengthAndNothingElse) {
  const std::string dir = testsupport::TestDir();
  const std::string long_target = "far/" + std::string(1000, 'x');
  ASSERT_EQ(symlink(long_target.c_str(), (dir + "long").c_str()), 0);
  ASSERT_EQ(symlink("near", (dir + "short").c_str()), 0);
  EXPECT_EQ(platform::ReadLinkTarget(dir + "long"), long_target);
  EXPECT_EQ(platform::ReadLinkTarget(dir + "short"), "near");
  EXPECT_EQ(platform::ReadLinkTarget(testsupport::WriteFile(dir + "file", "x")), "");
  EXPECT_EQ(platform::ReadLinkTarget(dir + "missing"), "");
}

}  // namespace
