/*
 * Tests ReadRegularFile, which reads a whole regular file up to a byte limit, and ReadLinkTarget
 * for symlink targets. ReadRegularFile reports a failure as an errno value in FileContent.error
 * and leaves the bytes empty. The cases cover the exact limit, one byte over, empty files, missing
 * paths, directories, FIFOs, devices, /proc files that report size 0, the returned mode, and a
 * stop token that cancels a large read.
 */
#include "platform/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/test_env.h"

namespace {

using testsupport::TestDir;
using testsupport::WriteFile;

TEST(ReadRegularFile, WholeFilesUpToTheLimitOrTheReason) {
  const std::string file = WriteFile(TestDir() + "f", std::string(100000, 'x'));
  const std::string empty = WriteFile(TestDir() + "empty", "");
  const std::string fifo = TestDir() + "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::uint64_t limit;
    int error;
    std::size_t size;
  };
  // A limit equal to the size succeeds. A limit of 99999 on a 100000-byte file fails with EFBIG
  // and no bytes, so an oversized file is never handed back half-read.
  const Case cases[] = {
      {file, 100000, 0, 100000},
      {file, 99999, EFBIG, 0},
      {empty, 0, 0, 0},
      {TestDir() + "missing", 10, ENOENT, 0},
      {TestDir(), 10, EISDIR, 0},
      {fifo, 10, EINVAL, 0},  // refused without waiting for a writer
      {"/dev/null", 10, EINVAL, 0},
  };
  for (const Case& c : cases) {
    const platform::FileContent content = platform::ReadRegularFile(c.path, c.limit);
    EXPECT_EQ(content.error, c.error) << c.path;
    EXPECT_EQ(content.bytes.size(), c.size) << c.path;
    // A FileContent converts to true exactly when its error is 0.
    EXPECT_EQ(static_cast<bool>(content), c.error == 0) << c.path;
  }
}

TEST(ReadRegularFile, ProcFilesComeWholeAndModesAlong) {
  // Files of /proc report a size of 0 and are still read whole, within the limit.
  const platform::FileContent status = platform::ReadRegularFile("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status);
  EXPECT_NE(status.bytes.find("\nUid:"), std::string::npos);
  // The status text is longer than 16 bytes, so the limit applies even though the file reports
  // size 0.
  EXPECT_EQ(platform::ReadRegularFile("/proc/self/status", 16).error, EFBIG);

  const std::string file = WriteFile(TestDir() + "m", "abc");
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  const platform::FileContent content = platform::ReadRegularFile(file, 3);
  EXPECT_EQ(content.bytes, "abc");
  // mode carries the permission bits set by chmod, here 0640.
  EXPECT_EQ(content.mode, 0640u);
}

// A large file comes whole block by block; a stop asked for ends the read without bytes.
TEST(ReadRegularFile, LargeFilesComeWholeUnlessAStopEndsTheRead) {
  // (40 << 20) + 123 is 41943163 bytes, a size that does not end on a power-of-two boundary.
  const std::string bytes = testsupport::RandomBytes((40 << 20) + 123, 9);
  const std::string file = WriteFile(TestDir() + "large", bytes);
  std::stop_source running;
  const platform::FileContent whole = platform::ReadRegularFile(file, 1u << 30, running.get_token());
  EXPECT_EQ(whole.error, 0);
  // EXPECT_TRUE around == avoids printing 40 MiB of bytes if the check fails.
  EXPECT_TRUE(whole.bytes == bytes);

  std::stop_source stopped;
  // The stop is requested before the call, so the read ends with ECANCELED and no partial bytes.
  stopped.request_stop();
  const platform::FileContent none = platform::ReadRegularFile(file, 1u << 30, stopped.get_token());
  EXPECT_EQ(none.error, ECANCELED);
  EXPECT_TRUE(none.bytes.empty());
}

TEST(ReadLinkTarget, ReadsTargetsOfAnyLengthAndNothingElse) {
  const std::string dir = TestDir();
  // The 1004-character target checks that long targets are not cut short.
  const std::string long_target = "far/" + std::string(1000, 'x');
  ASSERT_EQ(symlink(long_target.c_str(), (dir + "long").c_str()), 0);
  ASSERT_EQ(symlink("near", (dir + "short").c_str()), 0);
  EXPECT_EQ(platform::ReadLinkTarget(dir + "long"), long_target);
  EXPECT_EQ(platform::ReadLinkTarget(dir + "short"), "near");
  // A regular file and a missing path both give an empty string; no error is reported separately.
  EXPECT_EQ(platform::ReadLinkTarget(WriteFile(dir + "file", "x")), "");
  EXPECT_EQ(platform::ReadLinkTarget(dir + "missing"), "");
}

}  // namespace
