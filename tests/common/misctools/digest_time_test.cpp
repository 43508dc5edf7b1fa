/*
 * Checks the MD5 helper against known digests and the system md5sum tool, covering empty,
 * multi-block, unreadable and non-regular inputs and concurrent calls. Then it checks the time
 * helpers: GetTimeStamp and FormatTimeStamp with their fraction modes under fixed time zones, and
 * the millisecond tick counter. LooksLikeStamp validates the shape of stamps taken from the live
 * clock, whose values cannot be predicted.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "common/misctools/misctools.h"
#include "common/misctools/time_stamp.h"
#include "tests/support/test_env.h"

using testsupport::TestDir;
using testsupport::WriteFile;

namespace {

// Runs md5sum on the file and keeps the first 32 characters of its output, the hex digest; a
// failed run or short read gives an empty string.
std::string Md5sumOf(const std::string& path) {
  std::string command = "md5sum '" + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  char digest[33] = {};
  if (pipe == nullptr || fread(digest, 1, 32, pipe) != 32) digest[0] = '\0';
  if (pipe) pclose(pipe);
  return digest;
}

TEST(GetFileMd5Hex, DigestsTheFileBytes) {
  EXPECT_EQ(GetFileMd5Hex(WriteFile(TestDir() + "abc", "abc")), "900150983cd24fb0d6963f7d28e17f72");
  // The second value is the digest of zero bytes.
  EXPECT_EQ(GetFileMd5Hex(WriteFile(TestDir() + "empty", "")), "d41d8cd98f00b204e9800998ecf8427e");
  // Larger than one read block.
  std::string big(5 * 1024 * 1024 + 4097, '\0');
  // The pattern repeats every 251 bytes, which does not line up with power-of-two block sizes, so
  // a skipped or repeated block changes the digest.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  const std::string path = WriteFile(TestDir() + "big", big);
  EXPECT_EQ(GetFileMd5Hex(path), Md5sumOf(path));
}

TEST(GetFileMd5Hex, GivesTheEmptyDigestForUnopenableFilesAndNothingOnReadErrors) {
  // A file that cannot be opened digests as no bytes, while a folder gives an empty string.
  EXPECT_EQ(GetFileMd5Hex(TestDir() + "missing"), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(GetFileMd5Hex(TestDir()), "");
}

// Only regular files are read, and a FIFO without a writer never holds the caller up.
TEST(GetFileMd5Hex, GivesNothingForAFifoOrADeviceWithoutWaiting) {
  const std::string fifo = TestDir() + "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Run on another thread so a reader stuck opening the FIFO cannot hang the test body.
  std::future<std::string> digest = std::async(std::launch::async, [&] { return GetFileMd5Hex(fifo); });
  const bool returned = digest.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // A reader still waiting in open() is let go, so the test ends either way.
  if (!returned) close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  EXPECT_TRUE(returned);
  EXPECT_EQ(digest.get(), "");
  // A character device is not a regular file either.
  EXPECT_EQ(GetFileMd5Hex("/dev/null"), "");
}

TEST(GetFileMd5Hex, RunsOnSeveralThreadsAtOnce) {
  std::string content(3 * 1024 * 1024, 'q');
  const std::string path = WriteFile(TestDir() + "q", content);
  const std::string expected = Md5sumOf(path);
  std::vector<std::thread> threads;
  std::vector<std::string> results(4);
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] {
      // Each thread writes only its own slot, so the threads share nothing but the file; any
      // interference shows up as a wrong digest.
      for (int round = 0; round < 5; ++round) results[i] = GetFileMd5Hex(path);
    });
  for (std::thread& thread : threads) thread.join();
  for (const std::string& result : results) EXPECT_EQ(result, expected);
}

// "YYYY-MM-DD hh:mm:ss" followed by `fractions` times "." and 0-999 without leading zeros.
bool LooksLikeStamp(const std::string& stamp, int fractions) {
  const std::string shape = "dddd-dd-dd dd:dd:dd";
  if (stamp.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i)
    if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(stamp[i])) : stamp[i] != shape[i]) return false;
  size_t at = shape.size();
  // With two fractions "2023-11-15 12:00:07.5.60" passes, while ".05" fails for its leading zero
  // and ".1234" for its length.
  for (int f = 0; f < fractions; ++f) {
    if (at >= stamp.size() || stamp[at++] != '.') return false;
    const size_t digits = stamp.find_first_not_of("0123456789", at);
    const size_t length = (digits == std::string::npos ? stamp.size() : digits) - at;
    if (length < 1 || length > 3 || (length > 1 && stamp[at] == '0')) return false;
    at += length;
  }
  // Nothing may follow the last fraction.
  return at == stamp.size();
}

TEST(GetTimeStamp, FormatsTheClockWithTheModesFractions) {
  // Modes 0 to 3 give that many fractions; 7 and -1 give none.
  const std::pair<int, int> cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {7, 0}, {-1, 0}};
  for (const auto& [mode, fractions] : cases) {
    const std::string stamp = GetTimeStamp(mode);
    EXPECT_TRUE(LooksLikeStamp(stamp, fractions)) << mode << ": " << stamp;
  }
}

TEST(FormatTimeStamp, WritesEachFractionWithoutLeadingZeros) {
  setenv("TZ", "UTC0", 1);
  tzset();
  // Splitting 5,060,700 ns gives 5 ms, then 60 us, then 700 ns, each printed as its own dotted
  // group.
  const timespec noon{1700049607, 5'060'700};  // 2023-11-15 12:00:07, 5 ms 60 us 700 ns
  const timespec whole{1700049607, 0};
  const std::pair<int, const char*> cases[] = {
      {0, "2023-11-15 12:00:07"},          {1, "2023-11-15 12:00:07.5"},
      {2, "2023-11-15 12:00:07.5.60"},     {3, "2023-11-15 12:00:07.5.60.700"},
      {4, "2023-11-15 12:00:07"},
  };
  for (const auto& [mode, expected] : cases) EXPECT_EQ(FormatTimeStamp(noon, mode), expected) << mode;
  // A zero group prints as a single 0.
  EXPECT_EQ(FormatTimeStamp(whole, 3), "2023-11-15 12:00:07.0.0.0");

  setenv("TZ", "CST-8", 1);  // local time, not UTC
  tzset();
  // With the zone eight hours ahead of UTC, 12:00:07 becomes 20:00:07, so the stamp uses local
  // time.
  EXPECT_EQ(FormatTimeStamp(whole, 0), "2023-11-15 20:00:07");
  // Restores the default zone so later tests see local time as before.
  unsetenv("TZ");
  tzset();
}

TEST(GetTickMilliseconds, NeverGoesBackAndFollowsTime) {
  const std::int64_t start = GetTickMilliseconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const std::int64_t later = GetTickMilliseconds();
  // A counter that stalled or went backwards would fail this bound.
  EXPECT_GE(later - start, 30);
}

}  // namespace
