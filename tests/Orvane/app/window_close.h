#pragma once
// Kept apart from the tests: Xlib's macros clash with other headers.

#include <sys/types.h>

#include <string>

// True when process `pid` shows a top-level window titled `title` (UTF-8).
bool HasWindowOf(pid_t pid, const std::string& title);

// Sends the window manager's close request to the top-level window of process `pid`
// named `window_name`; false when there is no such window or no display.
bool CloseWindowOf(pid_t pid, const std::string& window_name);
