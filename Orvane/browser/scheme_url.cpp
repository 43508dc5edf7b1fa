/*
 * Turns scheme URLs into what the handlers serve from: a percent-decoded path, a MIME type looked
 * up by extension, and an xpack path split into archive and entry. The decoded path from
 * SchemeUrlPath is the input the other two expect.
 */
#include "Orvane/browser/scheme_url.h"

#include <array>
#include <utility>

#include "common/text/utf8.h"

namespace {

// Returns -1 for any non-hex character, so callers test for >= 0 before using the value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::array<std::pair<std::string_view, const char*>, 22> kMimeTypes{{
    {".html", "text/html"},
    {".htm", "text/html"},
    {".css", "text/css"},
    {".js", "application/javascript"},
    {".json", "application/json"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".bmp", "image/bmp"},
    {".svg", "image/svg+xml"},
    {".ico", "image/x-icon"},
    {".txt", "text/plain"},
    {".pdf", "application/pdf"},
    {".zip", "application/zip"},
    {".xml", "application/xml"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
}};

constexpr std::string_view kPackSuffix = ".pack";

}  // namespace

std::string PercentDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    // Both digits must lie inside the text: "%4" at the end keeps only the "4", while "%41"
    // becomes "A" and skips two characters.
    if (i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      decoded += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    }
    // A lone "%" is dropped; what follows it is copied as it is.
  }
  return decoded;
}

std::string SchemeUrlPath(std::string_view url) {
  const std::size_t colon = url.find(':');
  std::string_view rest = colon == std::string_view::npos ? std::string_view() : url.substr(colon + 1);
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.starts_with("//")) {
    const std::size_t path_start = rest.find('/', 2);
    rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  }
  // Decoding comes after the cut, so "%3F" or "%23" become a "?" or "#" that stays in the path.
  std::string path = PercentDecode(rest);
  if (!IsValidUtf8(path) || path.find('\0') != std::string::npos) path.clear();
  return path;
}

bool IsUrlOfScheme(std::string_view url, std::string_view scheme) {
  return url.size() > scheme.size() && url[scheme.size()] == ':' &&
         EqualsIgnoreAsciiCase(url.substr(0, scheme.size()), scheme);
}

const char* MimeTypeForPath(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view extension = path.substr(dot);
    for (const auto& [known, mime] : kMimeTypes) {
      if (EqualsIgnoreAsciiCase(extension, known)) return mime;
    }
  }
  return "application/octet-stream";
}

std::optional<PackLocation> SplitPackPath(std::string_view path) {
  // Each ".pack" is tried in turn. In "/a.packs/b.pack/c" the first is followed by "s" and
  // skipped; the second gives archive "/a.packs/b.pack" and entry "c".
  for (std::size_t at = path.find(kPackSuffix); at != std::string_view::npos;
       at = path.find(kPackSuffix, at + 1)) {
    const std::size_t end = at + kPackSuffix.size();
    if (end == path.size() || path[end] == '/') {
      std::string_view entry = path.substr(end);
      if (entry.starts_with('/')) entry.remove_prefix(1);
      return PackLocation{std::string(path.substr(0, end)), std::string(entry)};
    }
  }
  return std::nullopt;
}
