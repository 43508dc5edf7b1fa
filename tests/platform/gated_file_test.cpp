/*
 * Checks GatedFile: it creates a new file with mode 0600 and holds it, so that a reader opening
 * the file waits until WriteAndRelease has written everything. A path that already exists is never
 * gated. Where the test folder's file system takes no leases, the test skips.
 */
#include "platform/gated_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/spawn.h"
#include "tests/support/test_env.h"

namespace {

using testsupport::ReadFile;
using testsupport::TestDir;
using testsupport::WriteFile;
using namespace std::chrono_literals;

// A reader started before the content was written waits at the file's open and reads it
// whole, however long the writing takes.
TEST(GatedFile, AReaderStartedBeforeTheContentReadsItWhole) {
  const std::string path = TestDir() + "list.txt";
  platform::GatedFile gate(path);
  if (!gate.held()) GTEST_SKIP() << "the test folder's file system takes no leases";
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  int result = -1;
  std::string read;
  std::thread reader([&] {
    // The script touches "<path>.started" before cat opens the file, so the test knows the reader
    // is already waiting before any content is written.
    result = platform::RunAndWait({"/bin/sh", "-c", "touch \"$1.started\"; cat \"$1\"", "sh", path}, "",
                                  [&read](std::string_view block) { read.append(block); });
  });
  ASSERT_TRUE(testsupport::WaitFor([&] { return std::filesystem::exists(path + ".started"); }, 30s));
  // One MiB of content makes the write take long enough that a reader that did not wait would see
  // only part of it.
  const std::string content(1 << 20, 'x');
  EXPECT_TRUE(gate.WriteAndRelease(content));
  reader.join();
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(read == content) << read.size() << " bytes read";
}

// For a path that already exists, held() is false, WriteAndRelease fails, and the old contents
// stay as they were.
TEST(GatedFile, OnlyANewFileIsGated) {
  const std::string path = WriteFile(TestDir() + "there.txt", "before");
  platform::GatedFile gate(path);
  EXPECT_FALSE(gate.held());
  EXPECT_FALSE(gate.WriteAndRelease("after"));
  EXPECT_EQ(ReadFile(path), "before");
}

}  // namespace
