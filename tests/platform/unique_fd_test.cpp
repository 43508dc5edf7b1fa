/*
 * Checks UniqueFd ownership: a move hands the descriptor over, it is closed once when its last
 * owner ends, release gives it up without closing, and Close on an empty holder succeeds.
 */
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include <gtest/gtest.h>

namespace {

// F_GETFD fails on a closed descriptor, which tells open from closed.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, OneOwnerClosesOnce) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  const int read_end = ends[0];
  {
    platform::UniqueFd owner(read_end);
    platform::UniqueFd moved(std::move(owner));
    EXPECT_FALSE(owner.valid());
    EXPECT_EQ(moved.get(), read_end);
    platform::UniqueFd assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(IsOpen(read_end));
  }
  EXPECT_FALSE(IsOpen(read_end));

  platform::UniqueFd writer(ends[1]);
  const int released = writer.release();
  EXPECT_FALSE(writer.valid());
  EXPECT_TRUE(writer.Close());  // nothing held
  EXPECT_TRUE(IsOpen(released));
  writer.reset(released);
  EXPECT_TRUE(writer.Close());
  EXPECT_FALSE(IsOpen(released));
}

}  // namespace
