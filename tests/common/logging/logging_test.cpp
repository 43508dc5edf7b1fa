/*
 * Drives the file logger end to end: each test starts it in a work folder under the test
 * directory, writes through ORV_LOG or WriteLogLine, then reads the log file back and checks its
 * text. The file is named after the process id, and the exact line counts asserted here mean each
 * test expects that file to start empty with no logger running yet. Payload strips the per-line
 * prefix so message text can be compared alone. The later tests inspect this process's open
 * descriptors and the rotated copies left in the log folder.
 */
#include "common/logging/logging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "tests/support/test_env.h"

namespace {

using testsupport::ReadFile;
using testsupport::TestDir;

// Log files land in logs/main/ below the folder handed to InitFileLogger; LogPath mirrors that
// layout.
std::string WorkFolder() { return TestDir() + "orvane_tmp/"; }
std::string LogName() { return "main_" + std::to_string(getpid()) + ".txt"; }
std::string LogFolder() { return WorkFolder() + "logs/main/"; }
std::string LogPath() { return LogFolder() + LogName(); }

// Splits the whole file on newlines; a last line without a newline is still returned, and an empty
// file gives no lines.
std::vector<std::string> FileLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The program's own line, after the logging library's prefix.
std::string Payload(const std::string& file_line) {
  const std::string marker = "] [info] ";
  const std::size_t at = file_line.find(marker);
  return at == std::string::npos ? "" : file_line.substr(at + marker.size());
}

TEST(LoggingTest, LinesFollowTheLayout) {
  ASSERT_EQ(InitFileLogger(WorkFolder(), LogName()), LogName());
  // Captured one line above the call so the Line field can be matched exactly.
  const int line = __LINE__ + 1;
  ORV_LOG("main", "open %s: %d", "中文 path", 42);

  const std::vector<std::string> lines = FileLines(LogPath());
  ASSERT_EQ(lines.size(), 1u);
  // Two timestamps are checked: the outer one carries milliseconds, the inner one only seconds.
  // The dot in the file path is escaped because it is a regex wildcard, and the non-ASCII text
  // must come through formatting byte for byte.
  const std::string expected =
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[main_)" + std::to_string(getpid()) + R"(\.txt\] \[info\] )" +
      R"(\[main\]-\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] "open 中文 path: 42")" +
      "File:tests/common/logging/logging_test\\.cpp, Line:" + std::to_string(line) +
      ", Tid:" + std::to_string(gettid()) + ", Pid:" + std::to_string(getpid());
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(expected))) << lines[0];
}

TEST(LoggingTest, EachThreadReportsItsOwnId) {
  ASSERT_EQ(InitFileLogger(WorkFolder(), LogName()), LogName());
  std::set<std::string> expected;
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([] { ORV_LOG("tcp", "from %d", static_cast<int>(gettid())); });
  }
  for (std::thread& thread : threads) thread.join();
  const std::vector<std::string> lines = FileLines(LogPath());
  ASSERT_EQ(lines.size(), 3u);
  // Group 1 is the id the thread printed for itself, group 2 is the Tid field the logger added;
  // they must agree and must differ from the main thread's id.
  const std::regex tid_pattern(R"re("from (\d+)"File:.*, Tid:(\d+), Pid:)re");
  for (const std::string& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_search(line, match, tid_pattern)) << line;
    EXPECT_EQ(match[1], match[2]);
    EXPECT_NE(match[2], std::to_string(gettid()));
  }
}

TEST(LoggingTest, LongMessagesAreCutTo4095Bytes) {
  ASSERT_EQ(InitFileLogger(WorkFolder(), LogName()), LogName());
  const std::string message(5000, 'm');
  ORV_LOG("main", "%s", message.c_str());
  const std::vector<std::string> lines = FileLines(LogPath());
  ASSERT_EQ(lines.size(), 1u);
  const std::string payload = Payload(lines[0]);
  // The 4095 bytes include the prefix: "[main]-[", a 19-character timestamp and the three bytes
  // before the quoted text make 30, so 4065 of the 5000 'm' bytes are kept and the closing quote
  // and location fields are cut off.
  EXPECT_EQ(payload.size(), 4095u);
  EXPECT_TRUE(payload.starts_with("[main]-["));
  EXPECT_EQ(payload.back(), 'm');  // the tail is lost
}

TEST(LoggingTest, NothingIsWrittenBeforeTheLoggerExists) {
  SetLogConsoleEcho(true);
  testing::internal::CaptureStdout();
  // Echo is on, yet nothing reaches standard output: without a logger both calls are dropped.
  ORV_LOG("main", "%s", "too early");
  WriteLogLine("too early as well");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  ASSERT_EQ(InitFileLogger(WorkFolder(), LogName()), LogName());
  WriteLogLine("after");
  const std::vector<std::string> lines = FileLines(LogPath());
  // A single line shows the early messages were not held back and written once the logger
  // appeared.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Payload(lines[0]), "after");
}

TEST(LoggingTest, EchoesToStandardOutputOnlyWhenAsked) {
  ASSERT_EQ(InitFileLogger(WorkFolder(), LogName()), LogName());
  // Echo starts off, so the line goes only to the file.
  testing::internal::CaptureStdout();
  WriteLogLine("quiet");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  SetLogConsoleEcho(true);
  testing::internal::CaptureStdout();
  WriteLogLine("loud");
  // The echo is the bare message plus a newline, while the file still receives both lines with its
  // prefix.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "loud\n");
  EXPECT_EQ(FileLines(LogPath()).size(), 2u);
}

TEST(LoggingTest, UnopenableFileLeavesNoLogger) {
  // A plain file where the log folder should be: neither folder nor file can be made.
  testsupport::WriteFile(WorkFolder() + "logs", "not a folder");
  // The failed start returns an empty name and leaves no logger, so the echo below stays silent
  // too.
  EXPECT_EQ(InitFileLogger(WorkFolder(), LogName()), "");
  SetLogConsoleEcho(true);
  testing::internal::CaptureStdout();
  ORV_LOG("main", "%s", "nowhere");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  // A later start-up attempt with a usable folder still works.
  const std::string other = TestDir() + "other/";
  // Echo was switched on above and is still on, so the new logger writes both to standard output
  // and to its own folder.
  EXPECT_EQ(InitFileLogger(other, LogName()), LogName());
  testing::internal::CaptureStdout();
  WriteLogLine("now");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "now\n");
  EXPECT_EQ(FileLines(other + "logs/main/" + LogName()).size(), 1u);
}

TEST(LoggingTest, TheFirstLoggerStays) {
  ASSERT_EQ(InitFileLogger(WorkFolder(), LogName()), LogName());
  // A second start returns the first file's name and creates nothing at the new location.
  EXPECT_EQ(InitFileLogger(TestDir() + "second/", "other.txt"), LogName());
  WriteLogLine("still first");
  EXPECT_EQ(FileLines(LogPath()).size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(TestDir() + "second/logs/main/other.txt"));
}

// Descriptors of this process open on a file in the log folder, with their close-on-exec flag.
std::vector<bool> LogFileDescriptorsCloseOnExec() {
  std::vector<bool> flags;
  // Each entry is a link to what a descriptor has open; entries that cannot be read as links or
  // point outside the log folder are skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (error || !target.starts_with(LogFolder())) continue;
    const int fd = std::stoi(entry.path().filename().string());
    flags.push_back((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
  }
  return flags;
}

TEST(LoggingTest, TheLogFileIsNeverInheritedByChildren) {
  ASSERT_EQ(InitFileLogger(WorkFolder(), LogName()), LogName());
  // Exactly one entry is expected: only the log file is open on the folder, with close-on-exec
  // set.
  EXPECT_EQ(LogFileDescriptorsCloseOnExec(), std::vector<bool>{true});
  // The file opened by a rotation too.
  const std::string line(4000, 'r');
  // 1400 lines of 4000 bytes are 5,600,000 bytes before prefixes, past the 5,242,880-byte limit,
  // so at least one rotation happens; afterwards the old descriptor must be closed and the new one
  // flagged too.
  for (int i = 0; i < 1400; ++i) WriteLogLine(line.c_str());
  ASSERT_TRUE(std::filesystem::exists(LogFolder() + "main_" + std::to_string(getpid()) + ".1.txt"));
  EXPECT_EQ(LogFileDescriptorsCloseOnExec(), std::vector<bool>{true});
}

TEST(LoggingTest, RotationKeepsThreeOlderCopies) {
  ASSERT_EQ(InitFileLogger(WorkFolder(), LogName()), LogName());
  // About 26 MiB of lines: more than four full files of 5 MiB.
  const std::string line(4000, 'r');
  // 6800 lines of 4000 bytes make 27,200,000 bytes, about five files' worth at 5 MiB each, so the
  // oldest copy must have been dropped.
  for (int i = 0; i < 6800; ++i) WriteLogLine(line.c_str());

  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(LogFolder())) {
    names.insert(entry.path().filename().string());
    EXPECT_LE(entry.file_size(), 5242880u);
  }
  const std::string stem = "main_" + std::to_string(getpid());
  // Only the live file and copies 1 to 3 remain.
  EXPECT_EQ(names, (std::set<std::string>{stem + ".txt", stem + ".1.txt", stem + ".2.txt", stem + ".3.txt"}));
  for (const std::string& name : names) {
    // Every line in every copy is whole, so rotation never splits a line across files.
    for (const std::string& file_line : FileLines(LogFolder() + name)) ASSERT_EQ(Payload(file_line), line);
  }
}

}  // namespace
