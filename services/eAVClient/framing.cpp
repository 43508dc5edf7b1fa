/*
 * Builds length-prefixed frames, cuts a byte stream back into frames, and writes and reads the
 * texts of the file exchange. FrameReader::Feed keeps its partial header, the remaining payload
 * count and the payload so far between calls, so a frame may span any number of calls; Reset drops
 * that state.
 */
#include "services/eAVClient/framing.h"

#include <algorithm>
#include <limits>

#include "common/text/textcodec.h"

namespace devlink {

// The header is the length big-endian; for example, length 300 gives 00 00 01 2C, then 300 payload
// bytes.
std::vector<unsigned char> BuildFrame(const char* data, std::uint32_t length) {
  std::vector<unsigned char> frame(kFrameHeaderSize + length);
  frame[0] = static_cast<unsigned char>(length >> 24);
  frame[1] = static_cast<unsigned char>(length >> 16);
  frame[2] = static_cast<unsigned char>(length >> 8);
  frame[3] = static_cast<unsigned char>(length);
  // With length 0 the data pointer is never read.
  if (length > 0) std::copy(data, data + length, frame.begin() + kFrameHeaderSize);
  return frame;
}

void FrameReader::Feed(const unsigned char* data, std::size_t size,
                       const std::function<void(std::string_view)>& on_frame) {
  while (size > 0) {
    if (!in_frame_) {
      const std::size_t take = std::min(kFrameHeaderSize - header_used_, size);
      std::copy(data, data + take, header_ + header_used_);
      header_used_ += take;
      data += take;
      size -= take;
      // Header still partial: the bytes taken so far stay in header_ for the next call.
      if (header_used_ < kFrameHeaderSize) return;
      header_used_ = 0;
      remaining_ = static_cast<std::uint32_t>(header_[0]) << 24 |
                   static_cast<std::uint32_t>(header_[1]) << 16 |
                   static_cast<std::uint32_t>(header_[2]) << 8 | header_[3];
      in_frame_ = true;
      // An oversized frame is still counted down byte by byte, so the next header is found; its
      // bytes are never stored.
      skipping_ = remaining_ > max_frame_;
      payload_.clear();
    }
    const std::size_t take = std::min<std::size_t>(remaining_, size);
    if (!skipping_) payload_.append(reinterpret_cast<const char*>(data), take);
    data += take;
    size -= take;
    remaining_ -= static_cast<std::uint32_t>(take);
    if (remaining_ > 0) return;
    in_frame_ = false;
    // A zero-length frame reaches here at once, with take 0, and is delivered as an empty view.
    if (!skipping_) on_frame(payload_);
    payload_.clear();
  }
}

void FrameReader::Reset() {
  header_used_ = 0;
  in_frame_ = false;
  skipping_ = false;
  remaining_ = 0;
  payload_.clear();
}

std::string MakeFileAnnouncement(std::uint64_t size, const std::string& md5) {
  return FormatString("%s%llu:%s", kUploadFilePrefix, static_cast<unsigned long long>(size), md5.c_str());
}

std::optional<std::uint64_t> ParseReadyAnswer(std::string_view text) {
  const std::string_view prefix(kUploadReadyPrefix);
  if (!text.starts_with(prefix)) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t offset = 0;
  // "UPLOAD_READY:12ab" gives 12; "UPLOAD_READY:" gives 0.
  for (char c : text.substr(prefix.size())) {
    if (c < '0' || c > '9') break;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // When offset*10+digit would pass the maximum, offset sticks at kMax, because kMax already
    // exceeds every later bound.
    offset = offset > (kMax - digit) / 10 ? kMax : offset * 10 + digit;
  }
  return offset;
}

}  // namespace devlink
