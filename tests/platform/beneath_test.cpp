/*
 * Checks the two beneath lookups, OpenFolderBeneath and LocateBeneath, against a small tree: a
 * base folder holding nested folders, a plain file and two symbolic links that point into a
 * sibling "outside" folder. The suite is parameterised on BeneathLookup, so every table runs once
 * with the kernel's walk and once with the step-by-step walk, and both must return the same
 * descriptors and the same errno values. Folders are compared by device and inode, never by path
 * text.
 */
#include "platform/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "tests/support/test_env.h"

using platform::BeneathLookup;
using platform::LocateBeneath;
using platform::OpenFolderBeneath;
using platform::UniqueFd;
using testsupport::TestDir;

namespace {

namespace fs = std::filesystem;

// Both ways of walking, the kernel's and the fallback for kernels without openat2, give
// the same answers.
class Beneath : public ::testing::TestWithParam<BeneathLookup> {
 protected:
  // Both links lead out of base, so any walk that followed them would escape the tree; base_fd_ is
  // the descriptor every lookup starts from.
  void SetUp() override {
    fs::create_directories(base_ + "a/b/c");
    fs::create_directories(outside_);
    testsupport::WriteFile(base_ + "a/file", "file");
    testsupport::WriteFile(outside_ + "notes.txt", "notes");
    fs::create_directory_symlink(outside_, base_ + "a/link-dir");
    fs::create_symlink(outside_ + "notes.txt", base_ + "a/link-file");
    base_fd_.reset(open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(base_fd_.valid());
  }

  // "<device>:<inode>" of an open descriptor or a path.
  static std::string Id(int fd) {
    // Identity by device and inode makes two descriptors for the same folder compare equal however
    // their paths were spelled; a failed fstat gives an empty string.
    struct stat status {};
    return fstat(fd, &status) == 0 ? std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) : "";
  }
  // O_PATH opens the path without needing read permission; the temporary descriptor exists only
  // for this one fstat.
  static std::string Id(const std::string& path) { return Id(UniqueFd(open(path.c_str(), O_PATH)).get()); }

  const std::string base_ = TestDir() + "base/";
  const std::string outside_ = TestDir() + "outside/";
  UniqueFd base_fd_;
};

// Any ".." is refused with EXDEV, even "a/../a", which would stay inside base; dot parts, doubled
// slashes and a trailing slash are accepted, and the empty path opens base itself.
TEST_P(Beneath, OpensRealFoldersInsideAndRefusesEverythingElse) {
  const struct {
    const char* relative;
    int error;              // 0: opened
    const char* expected;   // the folder it opens, below base
  } cases[] = {
      {"", 0, ""},
      {"a/b/c", 0, "a/b/c"},
      {"a/./b//c/", 0, "a/b/c"},
      {"a/link-dir", ELOOP, nullptr},
      {"a/link-dir/b", ELOOP, nullptr},
      {"a/link-file", ELOOP, nullptr},
      {"a/file", ENOTDIR, nullptr},
      {"a/missing/b", ENOENT, nullptr},
      {"../outside", EXDEV, nullptr},
      {"a/../a", EXDEV, nullptr},
      {"/tmp", EXDEV, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    // Clearing errno first means a value left over from an earlier case cannot satisfy the errno
    // check for this one.
    errno = 0;
    const UniqueFd fd = OpenFolderBeneath(base_fd_.get(), c.relative, GetParam());
    if (c.error == 0) {
      ASSERT_TRUE(fd.valid()) << std::strerror(errno);
      EXPECT_EQ(Id(fd.get()), Id(base_ + c.expected));
      // Each descriptor that opens must also carry close-on-exec.
      EXPECT_EQ(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    } else {
      EXPECT_FALSE(fd.valid());
      EXPECT_EQ(errno, c.error) << std::strerror(errno);
    }
  }
}

// The found entry is an open descriptor of its parent folder plus its last name. The last part
// need not exist ("top.txt" is never created) and is not followed when it is a link, while a link
// in the middle gives ELOOP.
TEST_P(Beneath, LocatesAnEntryByItsFolderAndName) {
  const struct {
    const char* relative;
    int error;
    const char* folder;  // below base
    const char* name;
  } cases[] = {
      {"top.txt", 0, "", "top.txt"},
      {"a/b/c", 0, "a/b", "c"},
      {"a/link-file", 0, "a", "link-file"},  // the link itself, for the *at calls
      {"a/link-dir/notes.txt", ELOOP, nullptr, nullptr},
      {"a/file/x", ENOTDIR, nullptr, nullptr},
      {"", EINVAL, nullptr, nullptr},
      {"a/..", EXDEV, nullptr, nullptr},
      {"/etc/passwd", EXDEV, nullptr, nullptr},
      {"/x", EXDEV, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    const platform::EntryBeneath entry = LocateBeneath(base_fd_.get(), c.relative, GetParam());
    EXPECT_EQ(entry.error, c.error) << std::strerror(entry.error);
    // found_way() must be true exactly for the cases that report no error.
    EXPECT_EQ(entry.found_way(), c.error == 0);
    if (c.error == 0) {
      EXPECT_EQ(Id(entry.folder.get()), Id(base_ + c.folder));
      EXPECT_EQ(entry.name, c.name);
    }
  }
}

std::string WalkName(BeneathLookup how) { return how == BeneathLookup::kKernel ? "Kernel" : "StepByStep"; }

INSTANTIATE_TEST_SUITE_P(BothWalks, Beneath, ::testing::Values(BeneathLookup::kKernel, BeneathLookup::kStepByStep),
                         [](const auto& info) { return WalkName(info.param); });

}  // namespace

namespace platform {
// Declared in namespace platform so that gtest finds it by argument-dependent lookup and prints
// "Kernel" or "StepByStep" instead of raw bytes.
void PrintTo(BeneathLookup how, std::ostream* out) { *out << WalkName(how); }
}  // namespace platform
