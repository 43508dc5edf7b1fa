/*
 * Turns the string encodings found in Android binary pools into standard UTF-8, and decodes
 * complex dimension values and float text for display. Both converters walk their input once. A
 * surrogate pair becomes one code point, encoded by AppendUtf8.
 */
#include "apkreader/byte_reader.h"

#include "common/text/utf8.h"

#include <locale>
#include <sstream>

namespace apkreader {
namespace {

bool IsHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The surrogate a 3-byte sequence at `at` encodes, or 0 when there is none.
char32_t SurrogateAt(const std::uint8_t* bytes, std::size_t count, std::size_t at) {
  // Matches ED, then A0..BF, then a continuation byte; fewer than three bytes left means no match.
  if (count - at < 3 || bytes[at] != 0xED || (bytes[at + 1] & 0xE0) != 0xA0 || (bytes[at + 2] & 0xC0) != 0x80)
    return 0;
  // Example: ED A0 80 gives 0xD000 | (0x20 << 6) | 0 = 0xD800.
  return 0xD000 | (static_cast<char32_t>(bytes[at + 1] & 0x3F) << 6) | (bytes[at + 2] & 0x3F);
}

}  // namespace

std::string PoolUtf8ToUtf8(const std::uint8_t* bytes, std::size_t count) {
  std::string out;
  // Output never outgrows the input: six bytes become four, and three bytes become U+FFFD's three.
  out.reserve(count);
  for (std::size_t i = 0; i < count;) {
    const char32_t unit = SurrogateAt(bytes, count, i);
    if (unit == 0) {
      out.push_back(static_cast<char>(bytes[i++]));
      continue;
    }
    const char32_t next = i + 3 < count ? SurrogateAt(bytes, count, i + 3) : 0;
    if (IsHighSurrogate(unit) && IsLowSurrogate(next)) {
      // Example: 0xD83D with 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
      i += 6;
    } else {
      AppendUtf8(out, 0xFFFD);
      i += 3;
    }
  }
  return out;
}

std::string Utf16UnitsToUtf8(const std::uint8_t* units, std::size_t count) {
  std::string out;
  out.reserve(count);
  const auto unit_at = [units](std::size_t i) -> char32_t { return ByteReader::Load16(units + 2 * i); };
  for (std::size_t i = 0; i < count;) {
    const char32_t unit = unit_at(i);
    if (IsHighSurrogate(unit)) {
      if (i + 1 == count) break;
      const char32_t next = unit_at(i + 1);
      if (IsLowSurrogate(next)) AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
      // The two units are consumed even when the second is not a low surrogate, dropping both.
      i += 2;
    } else {
      if (!IsLowSurrogate(unit)) AppendUtf8(out, unit);
      ++i;
    }
  }
  return out;
}

float ComplexToFloat(std::uint32_t complex) {
  static constexpr float kRadixFactor[4] = {1.0f / (1u << 8), 1.0f / (1u << 15), 1.0f / (1u << 23),
                                            1.0f / (1u << 31)};
  // The mantissa stays shifted up by 8, so each factor includes 2^-8. At radix 0, 0x1000 gives 16.
  const auto mantissa = static_cast<std::int32_t>(complex & 0xFFFFFF00u);
  return static_cast<float>(mantissa) * kRadixFactor[(complex >> 4) & 3];
}

std::string FormatFloat(float value) {
  std::ostringstream text;
  // The classic locale keeps '.' as the decimal point, e.g. 1.5 prints as "1.5" under any process
  // locale.
  text.imbue(std::locale::classic());
  text << value;
  return text.str();
}

}  // namespace apkreader
