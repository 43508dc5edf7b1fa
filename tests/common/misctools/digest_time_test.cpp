#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <thread>

#include "common/misctools/misctools.h"
#include "tests/support/test_env.h"

using testsupport::TestDir;
using testsupport::WriteFile;

namespace {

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
  EXPECT_EQ(GetFileMd5Hex(WriteFile(TestDir() + "empty", "")), "d41d8cd98f00b204e9800998ecf8427e");
  // Larger than one read block.
  std::string big(5 * 1024 * 1024 + 4097, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  const std::string path = WriteFile(TestDir() + "big", big);
  EXPECT_EQ(GetFileMd5Hex(path), Md5sumOf(path));
}

TEST(GetFileMd5Hex, GivesTheEmptyDigestForUnopenableFilesAndNothingOnReadErrors) {
  EXPECT_EQ(GetFileMd5Hex(TestDir() + "missing"), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(GetFileMd5Hex(TestDir()), "");
}

TEST(GetFileMd5Hex, RunsOnSeveralThreadsAtOnce) {
  std::string content(3 * 1024 * 1024, 'q');
  const std::string path = WriteFile(TestDir() + "q", content);
  const std::string expected = Md5sumOf(path);
  std::vector<std::thread> threads;
  std::vector<std::string> results(4);
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) results[i] = GetFileMd5Hex(path);
    });
  for (std::thread& thread : threads) thread.join();
  for (const std::string& result : results) EXPECT_EQ(result, expected);
}

TEST(GetTimeStamp, FormatsLocalTimeWithFractionsWithoutLeadingZeros) {
  const std::string date = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})";
  const std::string fraction = R"(\.(0|[1-9]\d{0,2}))";
  const std::pair<int, std::string> cases[] = {
      {0, date},
      {1, date + fraction},
      {2, date + fraction + fraction},
      {3, date + fraction + fraction + fraction},
      {7, date},
      {-1, date},
  };
  for (const auto& [mode, pattern] : cases) {
    const std::string stamp = GetTimeStamp(mode);
    EXPECT_TRUE(std::regex_match(stamp, std::regex(pattern))) << mode << ": " << stamp;
  }
}

TEST(GetTimeStamp, UsesTheLocalTimeZone) {
  setenv("TZ", "UTC0", 1);
  tzset();
  const std::string utc = GetTimeStamp(0);
  setenv("TZ", "CST-8", 1);
  tzset();
  const std::string shanghai = GetTimeStamp(0);
  unsetenv("TZ");
  tzset();
  const int utc_hour = std::stoi(utc.substr(11, 2));
  const int local_hour = std::stoi(shanghai.substr(11, 2));
  EXPECT_EQ((utc_hour + 8) % 24, local_hour) << utc << " / " << shanghai;
}

TEST(GetTickMilliseconds, NeverGoesBackAndFollowsTime) {
  const std::int64_t start = GetTickMilliseconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const std::int64_t later = GetTickMilliseconds();
  EXPECT_GE(later - start, 30);
}

}  // namespace
