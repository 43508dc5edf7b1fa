#pragma once
// printf-style formatting into std::string, Base64 over caller buffers, and the
// AES-128-ECB codec that keeps task files unreadable on disk.
// Every call is independent and reentrant; failures show only in the results.

#include <cstdarg>
#include <optional>
#include <string>
#include <string_view>

// Formats like printf: measures, allocates, formats. The result ends at the first
// NUL the output holds; a formatting error or empty output gives the empty text.
// Paths and window texts use it too: "wide" text is UTF-8 in std::string.
// Bytes of the arguments pass through unchanged (no UTF-8 check).
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatStringV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// Standard alphabet with "=" padding, no line breaks.
// Returns the full encoded length (data_length + 2) / 3 * 4 whatever was written,
// or -1 when that length does not fit an int. A group of 4 characters is written
// only while i + 3 < out_capacity (i = characters written so far), so a small
// buffer ends at the last whole group that fits; a NUL follows when there is room
// (i < out_capacity). With out == nullptr or out_capacity <= 0 it only measures.
// Negative data_length counts as empty input.
// Usual use: n = Base64Encode(d, len, nullptr, 0); buffer of n + 1 zeroed bytes;
// Base64Encode(d, len, buffer, n).
int Base64Encode(const unsigned char* data, int data_length, unsigned char* out, int out_capacity);

// Returns the expected decoded size: text_length / 4 * 3 minus the "=" that end the
// text (all of them, however many), never below 0. Decoding stops at the first byte
// outside the alphabet ("=", blanks and line ends included) or when out_capacity
// bytes were written; left-over bits are dropped and nothing is NUL-terminated.
// With out == nullptr or out_capacity <= 0 it only measures. *written, when given,
// receives the number of bytes actually written.
int Base64Decode(const unsigned char* text, int text_length, unsigned char* out, int out_capacity,
                 int* written = nullptr);

// Base64Encode into a string: the bytes as one Base64 line; nothing when the text would
// not fit the codec's int sizes.
std::optional<std::string> Base64EncodeToString(std::string_view bytes);

// Base64Decode into a string: the bytes the text stands for (Base64Decode's expected size);
// nothing when decoding stopped short of it (a byte outside the alphabet, "=" inside the
// text) or the text does not fit the codec's int sizes. An empty text gives empty bytes.
std::optional<std::string> Base64DecodeToString(std::string_view text);

// AES-128-ECB with PKCS#7 padding. The key is the first 16 bytes of `key`, padded
// with zero bytes when shorter. The cipher text travels as one Base64 line.
// Empty result on any failure.
std::string AesEcbEncryptToBase64(const std::string& plain, const std::string& key);

// Reverse of AesEcbEncryptToBase64; blanks and line ends around the text are
// ignored. Empty result on any failure (bad Base64, wrong key, bad padding) and
// for an empty plain text.
std::string AesEcbDecryptFromBase64(const std::string& base64, const std::string& key);
