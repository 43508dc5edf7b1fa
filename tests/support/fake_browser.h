#pragma once
// A desktop handler of our own for http, https and file URLs, installed in the test's
// private XDG folders, that records every URL it is asked to open.

#include <string>

namespace testsupport {

// Installs the handler and returns the file it appends each opened URL to (one a line).
std::string InstallFakeBrowser();

}  // namespace testsupport
