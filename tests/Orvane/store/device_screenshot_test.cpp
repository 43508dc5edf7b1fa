// Device screenshots land only inside the data folder, never through a link.

#include "Orvane/store/device_screenshot.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/text/textcodec.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;

class DeviceScreenshot : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_ + "a1/3/shots");
    fs::create_directories(root_ + "outside");
    testsupport::WriteFile(root_ + "outside/victim.png", "keep");
    fs::create_symlink(root_ + "outside/victim.png", data_ + "a1/3/link.png");
    fs::create_symlink(root_ + "outside", data_ + "a1/3/linkdir");
    ASSERT_EQ(mkfifo((data_ + "a1/3/fifo").c_str(), 0600), 0);
  }

  // Every file and link under the root, relative to it.
  std::set<std::string> Entries() const {
    std::set<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      if (!fs::is_directory(entry.symlink_status())) {
        entries.insert(entry.path().lexically_relative(root_).string());
      }
    }
    return entries;
  }

  const std::string root_ = testsupport::TestDir() + "root/";
  const std::string data_ = root_ + "orvane/";
};

TEST_F(DeviceScreenshot, OnlyNamesThatStayInsideAreWritten) {
  constexpr ScreenshotStore kStored = ScreenshotStore::kStored;
  constexpr ScreenshotStore kNotStored = ScreenshotStore::kNotStored;
  const struct {
    const char* appID;
    const char* version;
    const char* localPath;
    const char* img;
    ScreenshotStore stored;
  } cases[] = {
      {"a1", "3", "../x", "YWJj", kNotStored},
      {"a1", "3", "/abs", "YWJj", kNotStored},
      {"a1", "3", "a/../../x", "YWJj", kNotStored},
      {"a1", "3", "..", "YWJj", kNotStored},
      {"a1", "3", "", "YWJj", kNotStored},
      {"a1", "3", "shots\\1.png", "YWJj", kStored},
      {"a1", "3", "shots/./2.png", "YWJj\r\nZGVm", kStored},
      {"a1", "3", "missing/1.png", "YWJj", kNotStored},  // folders are not created
      {"a1", "3", "link.png", "YWJj", kNotStored},
      {"a1", "3", "linkdir/p.png", "YWJj", kNotStored},
      {"a1", "3", "fifo", "YWJj", kNotStored},
      {"..", "3", "x.png", "YWJj", kNotStored},
      {"a1", "../3", "x.png", "YWJj", kNotStored},
      {"a1/3", "", "x.png", "YWJj", kNotStored},
      {"a1", "3", "shots/3.png", "", kNotStored},
      {"a1", "3", "shots/4.png", "YW Jj", kNotStored},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(std::string(test.appID) + " " + test.version + " " + test.localPath);
    EXPECT_EQ(StoreDeviceScreenshot(data_.substr(0, data_.size() - 1), test.appID, test.version, test.localPath,
                                    test.img),
              test.stored);
  }
  EXPECT_EQ(testsupport::ReadFile(data_ + "a1/3/shots/1.png"), "abc");
  EXPECT_EQ(testsupport::ReadFile(data_ + "a1/3/shots/2.png"), "abcdef");
  EXPECT_EQ(testsupport::ReadFile(root_ + "outside/victim.png"), "keep");
  const std::set<std::string> expected = {"outside/victim.png",   "orvane/a1/3/link.png",     "orvane/a1/3/linkdir",
                                          "orvane/a1/3/fifo",     "orvane/a1/3/shots/1.png", "orvane/a1/3/shots/2.png"};
  EXPECT_EQ(Entries(), expected);
}

TEST_F(DeviceScreenshot, AnExistingFileIsReplacedWholeAndKeepsItsPermissions) {
  const std::string shot = testsupport::WriteFile(data_ + "a1/3/shots/1.png", "a much longer old image");
  ASSERT_EQ(chmod(shot.c_str(), 0640), 0);
  ASSERT_EQ(StoreDeviceScreenshot(data_, "a1", "3", "shots/1.png", "eHl6"), ScreenshotStore::kStored);
  EXPECT_EQ(testsupport::ReadFile(shot), "xyz");
  struct stat status {};
  ASSERT_EQ(stat(shot.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0640u);
}

// A write that fails part-way (here the file size limit, as a full disk would) leaves the
// previous screenshot as it was, and no partial file anywhere.
TEST_F(DeviceScreenshot, AFailedWriteKeepsThePreviousScreenshotWhole) {
  const std::string shot = testsupport::WriteFile(data_ + "a1/3/shots/1.png", "previous image");
  const std::string image = testsupport::RandomBytes(64 * 1024, 7);
  const std::string img = Base64EncodeToString(image).value();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);  // the write reports EFBIG instead of ending the process
    const rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    _exit(static_cast<int>(StoreDeviceScreenshot(data_, "a1", "3", "shots/1.png", img)));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(ScreenshotStore::kWriteFailed)) << "the failed write's outcome";
  EXPECT_EQ(testsupport::ReadFile(shot), "previous image");
  EXPECT_EQ(testsupport::FilesBelow(data_ + "a1/3/shots"), (testsupport::FileTree{{"1.png", "previous image"}}));

  ASSERT_EQ(StoreDeviceScreenshot(data_, "a1", "3", "shots/1.png", img), ScreenshotStore::kStored);
  EXPECT_EQ(testsupport::ReadFile(shot), image);
}

}  // namespace
