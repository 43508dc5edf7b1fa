#include "apkreader/byte_reader.h"

#include "common/text/utf8.h"

#include <locale>
#include <sstream>

namespace apkreader {
namespace {

bool IsHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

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
  const auto mantissa = static_cast<std::int32_t>(complex & 0xFFFFFF00u);
  return static_cast<float>(mantissa) * kRadixFactor[(complex >> 4) & 3];
}

std::string FormatFloat(float value) {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << value;
  return text.str();
}

}  // namespace apkreader
