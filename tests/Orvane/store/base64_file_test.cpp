/*
 * Tests SaveBase64ToFile, which decodes Base64 text into a file, and ReadFileAsBase64, which
 * encodes a file's bytes into a string. Tables cover which texts and which paths succeed. Further
 * tests cover in-place removal of line ends, a refused text leaving an existing file alone,
 * replacement of a file, folders, missing folders and FIFOs. A final test round-trips binary data
 * through both functions.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "Orvane/store/base64_file.h"
#include "tests/support/test_env.h"

namespace {

struct SaveCase {
  const char* name;
  std::string text;
  bool written;
  std::optional<std::string> content;  // the file afterwards; nullopt: not created
};

// Line ends are stripped before decoding. Any other non-Base64 byte, a length that is not a
// multiple of four, padding before the end or three pad characters refuse the text, and a refused
// text creates no file.
TEST(SaveBase64ToFile, Table) {
  const SaveCase cases[] = {
      {"plain", "YWJj", true, "abc"},
      {"line feed", "YW\nJj", true, "abc"},
      {"crlf lines", "YW\r\nJj\r\n", true, "abc"},
      {"padding", "YQ==", true, "a"},
      {"binary", "AP8Q", true, std::string("\x00\xff\x10", 3)},
      {"empty", "", false, std::nullopt},
      {"too short", "YQ=", false, std::nullopt},
      {"blank inside", "YW Jj", false, std::nullopt},
      {"stray byte", "YW!j", false, std::nullopt},
      {"data uri prefix left on", "data:image/png;base64,YWJj", false, std::nullopt},
      {"padding in the middle", "YQ==YWJj", false, std::nullopt},
      {"three padding", "YQ===", false, std::nullopt},
  };
  for (const SaveCase& c : cases) {
    const std::string path = testsupport::TestDir() + c.name + ".bin";
    // SaveBase64ToFile takes its text by non-const reference and edits it, so each row works on a
    // copy.
    std::string text = c.text;
    EXPECT_EQ(SaveBase64ToFile(path, text), c.written) << c.name;
    if (c.content) {
      EXPECT_EQ(testsupport::ReadFile(path), *c.content) << c.name;
    } else {
      EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
    }
  }
}

TEST(SaveBase64ToFile, RemovesLineEndsInPlace) {
  std::string text = "YW\r\nJj\n";
  ASSERT_TRUE(SaveBase64ToFile(testsupport::TestDir() + "f.bin", text));
  EXPECT_EQ(text, "YWJj");
}

TEST(SaveBase64ToFile, RefusedTextLeavesAnExistingFileAlone) {
  const std::string path = testsupport::WriteFile(testsupport::TestDir() + "keep.bin", "keep");
  std::string text = "YW Jj";
  EXPECT_FALSE(SaveBase64ToFile(path, text));
  EXPECT_EQ(testsupport::ReadFile(path), "keep");
}

TEST(SaveBase64ToFile, ReplacesAnExistingFile) {
  const std::string path = testsupport::WriteFile(testsupport::TestDir() + "old.bin", "old content");
  std::string text = "YQ==";
  EXPECT_TRUE(SaveBase64ToFile(path, text));
  EXPECT_EQ(testsupport::ReadFile(path), "a");
}

TEST(SaveBase64ToFile, FolderOrMissingFolderIsNotWritten) {
  std::string text = "YWJj";
  EXPECT_FALSE(SaveBase64ToFile(testsupport::TestDir(), text));
  EXPECT_FALSE(SaveBase64ToFile(testsupport::TestDir() + "missing/f.bin", text));
  EXPECT_FALSE(std::filesystem::exists(testsupport::TestDir() + "missing"));
}

// Opening a FIFO for writing blocks until a reader opens it, so the save runs on another thread
// with a 5-second limit.
TEST(SaveBase64ToFile, FifoIsNotWaitedOn) {
  const std::string fifo = testsupport::TestDir() + "pipe.png";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto saved = std::async(std::launch::async, [&] {
    std::string text = "YWJj";
    return SaveBase64ToFile(fifo, text);
  });
  if (saved.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "the writer waits for a reader of the FIFO";
    // A non-blocking reader releases a writer stuck in open, so the thread can finish before the
    // test returns.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // lets it go
    saved.wait();
    close(reader);
    return;
  }
  EXPECT_FALSE(saved.get());
}

// On failure the out text keeps its earlier value "old". An empty file counts as a failure, a
// symlink is followed, and a folder or FIFO is not read.
TEST(ReadFileAsBase64, Table) {
  const std::string dir = testsupport::TestDir();
  testsupport::WriteFile(dir + "abc", "abc");
  testsupport::WriteFile(dir + "ab", "ab");
  testsupport::WriteFile(dir + "bytes", std::string("\x00\xff\x10\x80", 4));
  testsupport::WriteFile(dir + "empty", "");
  std::filesystem::create_directory(dir + "folder");
  ASSERT_EQ(mkfifo((dir + "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir + "abc", dir + "link");

  const struct {
    const char* name;
    bool read;
    const char* text;
  } cases[] = {
      {"abc", true, "YWJj"},   {"ab", true, "YWI="},     {"bytes", true, "AP8QgA=="}, {"link", true, "YWJj"},
      {"empty", false, "old"}, {"missing", false, "old"}, {"folder", false, "old"},  {"fifo", false, "old"},
  };
  for (const auto& c : cases) {
    std::string text = "old";
    EXPECT_EQ(ReadFileAsBase64(dir + c.name, text), c.read) << c.name;
    EXPECT_EQ(text, c.text) << c.name;
  }
}

TEST(Base64Files, BinaryRoundTrip) {
  std::string bytes;
  // For i below 256 the low byte of i * 131 takes every value, since 131 is odd. Also 70000 = 3 ×
  // 23333 + 1, so the encoded text ends in two pad characters.
  for (int i = 0; i < 70000; ++i) bytes.push_back(static_cast<char>((i * 131) ^ (i >> 8)));
  const std::string source = testsupport::WriteFile(testsupport::TestDir() + "source.bin", bytes);
  std::string text;
  ASSERT_TRUE(ReadFileAsBase64(source, text));
  const std::string copy = testsupport::TestDir() + "copy.bin";
  ASSERT_TRUE(SaveBase64ToFile(copy, text));
  EXPECT_EQ(testsupport::ReadFile(copy), bytes);
}

}  // namespace
