#pragma once
// Reading the URLs of the program's own schemes "xpack" and "elocal".
// An absolute file path follows "scheme://": xpack:///opt/app/ui.pack/html/index.html
// names the entry "html/index.html" of the archive /opt/app/ui.pack.

#include <optional>
#include <string>
#include <string_view>

// "%" and two hexadecimal digits (either case) become that byte; a "%" without two
// hexadecimal digits after it is dropped and the characters after it stay. "+" stays
// a "+"; every other byte passes unchanged.
std::string PercentDecode(std::string_view text);

// The decoded path of a scheme URL: the text after "scheme:" without the "//host"
// part, cut before the first "?" or "#", percent-decoded. Empty when the decoded
// path is not valid UTF-8 or holds a NUL ("%00"), which would end it for the system
// while its type and archive are read from what follows.
std::string SchemeUrlPath(std::string_view url);

// True when the URL's scheme is `scheme` (ASCII case-insensitive).
bool IsUrlOfScheme(std::string_view url, std::string_view scheme);

// The MIME type for the text from the last "." of `path` (compared without regard to
// ASCII case); "application/octet-stream" when there is no "." or no table entry.
const char* MimeTypeForPath(std::string_view path);

struct PackLocation {
  std::string archive;  // file path of the ".pack" archive
  std::string entry;    // entry name inside it, "/"-separated, no leading "/"
};

// Splits a decoded xpack path at the first ".pack" that ends a path segment;
// nothing when there is none.
std::optional<PackLocation> SplitPackPath(std::string_view path);
