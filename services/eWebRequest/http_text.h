#pragma once
// Texts of HTTP requests and answers as the HTTP client reads and writes them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace webrequest {

// Parses the URL with libcurl's URL parser (characters that need it are percent-encoded),
// lower-cases its host (ASCII) and writes the whole URL to out. False, with out left
// alone, when the parser rejects the URL: empty text, no scheme, bad port...
bool NormalizeRequestUrl(const std::string& url, std::string& out);

// True for the bytes below 0x20 and 0x7F: never part of a URL that may go out.
inline bool IsControlCharacter(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// What a log line or printed line may show of a URL: the URL without the user name and
// password of its authority, its query and its fragment (all three may hold secrets), and
// with its control characters percent-encoded ("\r\n" -> "%0D%0A").
// "http://user:pw@host:8080/a?sig=1" -> "http://host:8080/a". Any thread.
std::string UrlForLog(std::string_view url);

// The first byte position of a "Content-Range: bytes <first>-<last>/<size>" header line
// (name and unit compared without regard to case); nothing for any other line.
std::optional<std::int64_t> ContentRangeStart(std::string_view headerLine);

// True for the empty line that ends an answer's header block.
inline bool IsHeaderBlockEnd(std::string_view headerLine) {
  return headerLine == "\r\n" || headerLine == "\n";
}

}  // namespace webrequest
