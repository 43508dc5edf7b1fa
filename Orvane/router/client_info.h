#pragma once
// Process-wide values the page can ask about: the port of the local annotation server,
// settled by the main window while the first page loads, and the URL form under which
// the program's own schemes address local files.

#include <atomic>
#include <cstdint>
#include <string>

// Port of the local annotation server: 10186 unless that port was taken when the
// server was started. Written by the server's start-up thread; atomic, so the commands
// read it on any thread.
inline std::atomic<std::uint16_t> OstrelvanPort{10186};

// "scheme://" followed by an absolute path, with "%", "#", "?" and blanks percent-
// encoded so that the scheme handlers read the path back unchanged:
// SchemeUrlForPath("elocal", "/home/u/a b/") gives "elocal:///home/u/a%20b/".
std::string SchemeUrlForPath(const std::string& scheme, const std::string& path);
