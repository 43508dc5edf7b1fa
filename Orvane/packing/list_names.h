#pragma once
// Names as 7-Zip reads them from a list file or takes them for a copy: which paths come
// back from a list line exactly as written, which names a copy may take, and paths without
// their "." components (7-Zip stores a file named through "./" under its last name only).
//
// Threads: any; no state.

#include <string>

// True when 7-Zip reads the path back from a list line as written: no control characters,
// no blank or double quote at either end. The empty path fits.
bool FitsOnAListLine(const std::string& path);

// A name a copy may take in the package: one plain name (IsSafeName) without control
// characters or a double quote, that 7-Zip can read neither as a switch ("-") nor as a list
// file ("@").
bool IsUsableCopyName(const std::string& name);

// The path with every "." component left out ("img/./b.png" is "img/b.png", "./a" is "a",
// "." is ""); a leading "/" and every other component stay as they are.
std::string WithoutDotComponents(const std::string& path);
