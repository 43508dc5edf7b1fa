/*
 * Checks the length-prefixed framing of the device link. BuildFrame writes a 4-byte big-endian
 * length before the bytes. FrameReader takes the stream in pieces of any size and hands each whole
 * frame to a callback. Frames over its limit are skipped without losing its place in the stream,
 * and Reset drops a frame that was never finished. The last two tests cover the text that
 * announces a file upload and the parsing of the peer's ready answer with its offset.
 */
#include "services/eAVClient/framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string Frame(const std::string& text) {
  const std::vector<unsigned char> frame = devlink::BuildFrame(text.data(), static_cast<std::uint32_t>(text.size()));
  return std::string(frame.begin(), frame.end());
}

// Feeds the stream in pieces of the given sizes (the rest in one piece) and collects frames.
std::vector<std::string> FeedInPieces(devlink::FrameReader& reader, const std::string& stream,
                                      const std::vector<std::size_t>& pieces) {
  std::vector<std::string> frames;
  // Each view is copied into a string, so the collected frames are the test's own copies.
  auto collect = [&](std::string_view text) { frames.emplace_back(text); };
  std::size_t pos = 0;
  for (std::size_t piece : pieces) {
    reader.Feed(reinterpret_cast<const unsigned char*>(stream.data()) + pos, piece, collect);
    pos += piece;
  }
  // Whatever the pieces leave is fed in one call. With no pieces that is the whole stream; if the
  // pieces cover it all, this is a zero-length feed.
  reader.Feed(reinterpret_cast<const unsigned char*>(stream.data()) + pos, stream.size() - pos, collect);
  return frames;
}

TEST(FramingTest, FrameIsBigEndianLengthThenTheBytes) {
  EXPECT_EQ(Frame(""), std::string("\0\0\0\0", 4));
  // 0x010203 gives three different non-zero length bytes, so the prefix 00 01 02 03 shows the byte
  // order.
  const std::string text(0x010203, 'x');
  const std::string frame = Frame(text);
  ASSERT_EQ(frame.size(), 4u + 0x010203);
  EXPECT_EQ(frame.substr(0, 4), std::string("\x00\x01\x02\x03", 4));
  EXPECT_EQ(frame.substr(4), text);
}

TEST(FramingTest, ReaderReassemblesFramesFromAnyPieces) {
  const std::string stream = Frame("first") + Frame("") + Frame(std::string(300, 'z')) + Frame("last");
  const std::vector<std::string> expected = {"first", "", std::string(300, 'z'), "last"};
  // "first" takes bytes 0–8 and the empty frame bytes 9–12. So {2, 9} ends at byte 10, inside that
  // second length, and {11, 2, 2} starts its second piece two bytes into it.
  const std::vector<std::vector<std::size_t>> cuts = {
      {},                       // all at once
      {1, 1, 1, 1, 1, 1},       // the length one byte at a time
      {2, 9},                   // a piece ending inside the second length
      {11, 2, 2},               // a piece holding the end of one frame and part of a length
      {9, 4, 150, 150, 4, 3},   // the long frame over several pieces
  };
  for (const auto& pieces : cuts) {
    // A fresh reader for each cut, as a reader keeps a part frame between feeds.
    devlink::FrameReader reader(1024);
    EXPECT_EQ(FeedInPieces(reader, stream, pieces), expected);
  }
  devlink::FrameReader bytewise(1024);
  EXPECT_EQ(FeedInPieces(bytewise, stream, std::vector<std::size_t>(stream.size(), 1)), expected);
}

TEST(FramingTest, ReaderSkipsFramesOverItsLimitAndStaysInStep) {
  // With pieces 3, 10 and 1000, the 5000-byte body starts at byte 43 and runs past the last piece.
  // The reader must keep skipping across feeds and then read the next length correctly.
  devlink::FrameReader reader(16);
  const std::string stream = Frame(std::string(17, 'L')) + Frame("UPLOAD_READY:5") + Frame(std::string(5000, 'M')) +
                             Frame("after");
  EXPECT_EQ(FeedInPieces(reader, stream, {3, 10, 1000}), (std::vector<std::string>{"UPLOAD_READY:5", "after"}));
}

TEST(FramingTest, ResetDropsAPartFrame) {
  devlink::FrameReader reader(64);
  // Seven bytes are the 4-byte length and three bytes of the body.
  const std::string cut = Frame("never finished").substr(0, 7);
  EXPECT_TRUE(FeedInPieces(reader, cut, {}).empty());
  // Without the reset, the next frame's bytes would be taken as the rest of the cut body.
  reader.Reset();
  EXPECT_EQ(FeedInPieces(reader, Frame("whole"), {}), std::vector<std::string>{"whole"});
}

TEST(FramingTest, FileAnnouncement) {
  EXPECT_EQ(devlink::MakeFileAnnouncement(2500, "0123456789abcdef0123456789abcdef"),
            "UPLOAD_FILE:2500:0123456789abcdef0123456789abcdef");
  EXPECT_EQ(devlink::MakeFileAnnouncement(18446744073709551615ull, "m"), "UPLOAD_FILE:18446744073709551615:m");
}

TEST(FramingTest, ReadyAnswer) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> offset;
  };
  // Missing digits give 0 and digits stop at the first non-digit, so "12ab" gives 12. Values past
  // the 64-bit range saturate to the maximum. The prefix must match exactly, in case and with no
  // leading space.
  const Case cases[] = {
      {"UPLOAD_READY:0", 0},
      {"UPLOAD_READY:2048", 2048},
      {"UPLOAD_READY:", 0},
      {"UPLOAD_READY:12ab", 12},
      {"UPLOAD_READY:18446744073709551615", 18446744073709551615ull},
      {"UPLOAD_READY:18446744073709551616", 18446744073709551615ull},
      {"UPLOAD_READY:1234567890123456789012345", 18446744073709551615ull},
      {"UPLOAD_READY-1", std::nullopt},
      {"upload_ready:1", std::nullopt},
      {" UPLOAD_READY:1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(devlink::ParseReadyAnswer(c.text), c.offset) << c.text;
}

}  // namespace
