#pragma once
// Small UTF-8 helpers shared by the units that handle outside text.

#include <cstddef>
#include <string>
#include <string_view>

// True for well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool IsValidUtf8(std::string_view text);

// The longest prefix of `text` that needs at most max_units UTF-16 code units, cut
// at a code-point boundary (characters above U+FFFF count as two units). Bytes that
// are not valid UTF-8 count as one unit each.
std::string CutToUtf16Units(std::string_view text, std::size_t max_units);

// Appends one code point (at most U+10FFFF) as UTF-8.
void AppendUtf8(std::string& out, char32_t code_point);

// UTF-16 code units to UTF-8; unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

// UTF-8 to UTF-16 code units; bytes that are not valid UTF-8 become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);

// ASCII-only case folding: other bytes are left as they are.
std::string ToLowerAscii(std::string_view text);
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);
