#pragma once
// How log lines and printed lines show text from outside the program: paths (file names
// come from the page, devices, archives and other users) and, through
// webrequest::UrlForLog, URLs. Any thread; no state.

#include <string>
#include <string_view>

// The path as a log line shows it: its control characters (bytes below 0x20 and 0x7F)
// percent-encoded ("a\nb" -> "a%0Ab"), so a line break in a file name can neither end the
// line nor forge another one. Every other byte stays as it is.
std::string PathForLog(std::string_view path);
