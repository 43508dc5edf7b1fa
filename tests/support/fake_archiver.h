#pragma once
// A stand-in for 7-Zip that fails part-way through a package.

#include <string>

namespace testsupport {

// The text of a shell script that writes a few bytes to every argument naming a package
// archive (".../zipXXXXXX.tmp<suffix>"), as a run cut short leaves it, then prints
// `output` and exits with `code`. Tests write it where the program looks for 7-Zip.
std::string HalfArchiveThenFail(const std::string& output, int code);

}  // namespace testsupport
