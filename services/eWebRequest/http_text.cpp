/*
 * Parses and rebuilds request URLs with libcurl's URL API, cuts a URL down to what a log line may
 * show, and reads the first byte offset from a Content-Range header line. The unnamed-namespace
 * helpers fold ASCII case and skip blanks for the header parse. The deleters tie libcurl's handle
 * and string frees to unique_ptr, so every return path releases them.
 */
#include "services/eWebRequest/http_text.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "common/text/log_text.h"

namespace webrequest {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

// Only A–Z change, whatever the locale; every other byte, UTF-8 bytes included, passes through
// unchanged.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (LowerAscii(text[i]) != LowerAscii(prefix[i])) return false;
  }
  return true;
}

std::string_view SkipBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

}  // namespace

bool NormalizeRequestUrl(const std::string& url, std::string& out) {
  // A null handle counts as a failed parse.
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_URLENCODE) != CURLUE_OK) {
    return false;
  }
  char* host = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    // Owned at once, so curl_free runs whatever happens below.
    CurlText owned(host);
    std::string lower(host);
    for (char& c : lower) c = LowerAscii(c);
    curl_url_set(parsed.get(), CURLUPART_HOST, lower.c_str(), 0);
  }
  char* whole = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_URL, &whole, CURLU_DEFAULT_SCHEME) != CURLUE_OK) return false;
  // out is written only after this read succeeds, so every failure leaves it as it was.
  CurlText owned(whole);
  out = whole;
  return true;
}

std::string UrlForLog(std::string_view url) {
  // The authority runs from after "scheme://" (or from the start) to the first "/", "?" or
  // "#"; its user information ends at its last "@".
  const std::size_t schemeEnd = url.find("://");
  const std::size_t authorityStart = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
  const std::size_t authorityEnd = std::min(url.find_first_of("/?#", authorityStart), url.size());
  // Searched only inside the authority, so an "@" in the path stays. The last one counts, so
  // "a@b@host" keeps only "host".
  const std::size_t at = url.substr(authorityStart, authorityEnd - authorityStart).rfind('@');
  std::string shown(url.substr(0, authorityStart));
  shown += url.substr(at == std::string_view::npos ? authorityStart : authorityStart + at + 1);
  shown.resize(std::min(shown.find_first_of("?#", authorityStart), shown.size()));
  // A line break or other control character of the URL never reaches a line raw, so it
  // cannot end the line and forge another one: shown as a path is.
  return PathForLog(shown);
}

// Worked: "Content-Range: bytes 100-199/1000" passes the name and unit, then from_chars reads 100
// and stops at "-", so 100 is returned.
std::optional<std::int64_t> ContentRangeStart(std::string_view headerLine) {
  constexpr std::string_view kName = "content-range:";
  constexpr std::string_view kUnit = "bytes";
  if (!StartsWithNoCase(headerLine, kName)) return std::nullopt;
  std::string_view value = SkipBlanks(headerLine.substr(kName.size()));
  if (!StartsWithNoCase(value, kUnit)) return std::nullopt;
  value = SkipBlanks(value.substr(kUnit.size()));
  std::int64_t first = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), first);
  if (error != std::errc() || first < 0 || end == value.data() + value.size() || *end != '-') {
    return std::nullopt;
  }
  return first;
}

}  // namespace webrequest
