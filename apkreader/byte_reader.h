#pragma once
// Bounds-checked little-endian reading and the small decoders shared by the binary XML
// and resource table readers.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace apkreader {

// Reads little-endian numbers inside [begin, end). A read that would leave the range
// throws std::runtime_error("invalid offset") and leaves the position unchanged.
class ByteReader {
 public:
  ByteReader(const std::uint8_t* begin, const std::uint8_t* end)
      : begin_(begin), pos_(begin), end_(end) {}

  const std::uint8_t* begin() const { return begin_; }
  const std::uint8_t* end() const { return end_; }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }
  const std::uint8_t* position() const { return pos_; }

  const std::uint8_t* Take(std::size_t count) {
    if (count > remaining()) throw std::runtime_error("invalid offset");
    const std::uint8_t* at = pos_;
    pos_ += count;
    return at;
  }
  void Skip(std::size_t count) { Take(count); }
  std::uint8_t U8() { return *Take(1); }
  std::uint16_t U16() { return Load16(Take(2)); }
  std::uint32_t U32() { return Load32(Take(4)); }

  static std::uint16_t Load16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
  }
  static std::uint32_t Load32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  }

 private:
  const std::uint8_t* begin_;
  const std::uint8_t* pos_;
  const std::uint8_t* end_;
};

// `count` UTF-16 units (little-endian, at `units`) as UTF-8. A surrogate pair gives one
// code point; a high surrogate followed by any other unit is dropped with that unit; a
// lone low surrogate is dropped; a high surrogate in the last unit ends the text.
std::string Utf16UnitsToUtf8(const std::uint8_t* units, std::size_t count);

// A UTF-8 pool string as real UTF-8. aapt2 writes a character outside the Basic
// Multilingual Plane as its two surrogates, each a 3-byte sequence (ED A0..AF xx, then
// ED B0..BF xx); such a pair becomes the character's 4-byte form, and a surrogate without
// its partner becomes U+FFFD. Every other byte is kept as it is.
std::string PoolUtf8ToUtf8(const std::uint8_t* bytes, std::size_t count);

// The value of an Android "complex" number (dimension or fraction) without its unit:
// the signed upper 24 bits scaled by the radix in bits 4 and 5.
float ComplexToFloat(std::uint32_t complex);

// A float as the standard streams print it by default (six significant digits),
// independent of the process locale.
std::string FormatFloat(float value);

}  // namespace apkreader
