/*
 * Encodes and decodes UTF-8 by hand around one strict decoder, DecodeOne, which every reading
 * function calls at each position. Where DecodeOne rejects a position, the callers step forward
 * one byte, so that byte counts as one unit in CutToUtf16Units and becomes one U+FFFD in
 * Utf8ToUtf16. The UTF-16 conversions split code points above U+FFFF into surrogate pairs and join
 * such pairs back. The case helpers fold ASCII letters only, so UTF-8 bytes at or above 0x80 pass
 * unchanged.
 */
#include "common/text/utf8.h"

#include <cstdint>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one well-formed UTF-8 sequence at text[pos]. Returns its length in bytes,
// or 0 when the bytes there are not valid UTF-8.
std::size_t DecodeOne(std::string_view text, std::size_t pos, char32_t& code_point) {
  // byte(0) is read without a bounds check, so callers pass pos < text.size(); the lead byte sets
  // the length, its payload bits and the smallest value that length may carry.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[pos + k]); };
  const unsigned char lead = byte(0);
  std::size_t length;
  char32_t value;
  char32_t minimum;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    // Continuation bytes (0x80 to 0xBF) and 0xF8 to 0xFF cannot start a sequence.
    return 0;
  }
  // A sequence cut off by the end of the text is rejected before any continuation byte is read.
  if (text.size() - pos < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(k) & 0x3F);
  }
  // Overlong C0 80 decodes to 0, below its minimum of 0x80; ED A0 80 decodes to the surrogate
  // 0xD800; both are rejected.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  code_point = value;
  return length;
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Example U+20AC: 0x20AC >> 12 = 2 gives E2, (0x20AC >> 6) & 0x3F = 2 gives 82, and 0x20AC &
    // 0x3F = 0x2C gives AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool IsValidUtf8(std::string_view text) {
  char32_t cp;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t length = DecodeOne(text, pos, cp);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

std::string CutToUtf16Units(std::string_view text, std::size_t max_units) {
  std::size_t units = 0;
  std::size_t pos = 0;
  char32_t cp;
  while (pos < text.size()) {
    std::size_t length = DecodeOne(text, pos, cp);
    std::size_t needed = 1;
    if (length == 0) {
      length = 1;
    } else if (cp > 0xFFFF) {
      needed = 2;
    }
    // Written as a subtraction so that a huge max_units cannot overflow; with max_units 2, "a"
    // followed by U+1F600 stops after "a" because 2 - 1 < 2.
    if (max_units - units < needed) break;
    units += needed;
    pos += length;
  }
  return std::string(text.substr(0, pos));
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t k = 0; k < text.size(); ++k) {
    const char16_t unit = text[k];
    if (unit >= 0xD800 && unit <= 0xDBFF && k + 1 < text.size() && text[k + 1] >= 0xDC00 && text[k + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
      AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[k + 1] - 0xDC00));
      ++k;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      AppendUtf8(out, kReplacement);
    } else {
      AppendUtf8(out, unit);
    }
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  char32_t cp;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = DecodeOne(text, pos, cp);
    if (length == 0) {
      length = 1;
      cp = kReplacement;
    }
    if (cp > 0xFFFF) {
      // U+1F600 minus 0x10000 is 0xF600: its high ten bits 0x3D give D83D and its low ten bits
      // 0x200 give DE00.
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    pos += length;
  }
  return out;
}

std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (AsciiLower(a[k]) != AsciiLower(b[k])) return false;
  }
  return true;
}
