#pragma once
// Message framing of the device link, both directions: a 4-byte unsigned length in
// network byte order, then exactly that many bytes of text. Also the texts of the file
// exchange that travel in such frames.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devlink {

inline constexpr std::size_t kFrameHeaderSize = 4;

// The whole frame of a message: its length big-endian, then the bytes.
std::vector<unsigned char> BuildFrame(const char* data, std::uint32_t length);

// Cuts a byte stream into frames. A frame may arrive in any number of pieces and a piece
// may hold any number of frames. Frames longer than the limit are consumed and dropped,
// so the stream stays in step.
class FrameReader {
 public:
  explicit FrameReader(std::size_t max_frame) : max_frame_(max_frame) {}

  // Calls on_frame with every frame completed by these bytes, in order.
  void Feed(const unsigned char* data, std::size_t size,
            const std::function<void(std::string_view)>& on_frame);

  // Forgets a partly received frame (the stream starts afresh).
  void Reset();

 private:
  const std::size_t max_frame_;
  unsigned char header_[kFrameHeaderSize] = {};
  std::size_t header_used_ = 0;
  bool in_frame_ = false;
  bool skipping_ = false;
  std::uint32_t remaining_ = 0;
  std::string payload_;
};

// File exchange texts.
inline constexpr char kUploadFilePrefix[] = "UPLOAD_FILE:";
inline constexpr char kUploadReadyPrefix[] = "UPLOAD_READY:";
inline constexpr char kUploadEnd[] = "UPLOAD_END";

// "UPLOAD_FILE:<size>:<md5>".
std::string MakeFileAnnouncement(std::uint64_t size, const std::string& md5);

// The offset of a ready answer "UPLOAD_READY:<digits>": the digits up to the first
// other character (none gives 0, too many saturate at the largest value, which the
// push treats as "the device holds the whole file"). Empty for any other text.
std::optional<std::uint64_t> ParseReadyAnswer(std::string_view text);

}  // namespace devlink
