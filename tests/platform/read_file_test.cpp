#include "platform/read_file.h"

#include <gtest/gtest.h>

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

}  // namespace
