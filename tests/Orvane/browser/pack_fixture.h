#pragma once
// Builds ".pack" archives for tests with the real pack writer program.

#include <string>

namespace browser_test {

// Runs pack_writer on `folder`; its exit code (-1 when it could not run).
int RunPackWriter(const std::string& folder, const std::string& output);

}  // namespace browser_test
