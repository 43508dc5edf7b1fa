#pragma once
// The process list of /proc, searched by executable name.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Full path of a process's executable (/proc/<pid>/exe without " (deleted)"); empty when it
// cannot be read.
std::string ProcessExecutablePath(pid_t pid);

// Executable file name of a process: the last component of /proc/<pid>/exe without
// " (deleted)"; empty when it cannot be read.
std::string ProcessExecutableName(pid_t pid);

// Processes of this user (real user id), other than this one, whose executable name or
// command name (/proc/<pid>/comm) equals name, ASCII case-insensitively.
std::vector<pid_t> FindProcessesByName(std::string_view name);

// Sends SIGKILL to the process when it is another process of this user whose executable or
// command name equals name (ASCII case-insensitively), checked through a process
// descriptor as KillProcessesByName does. True when it was signalled. A child of ours
// ended this way counts as ended on purpose (child_ends.h).
bool KillProcessIfNamed(pid_t pid, std::string_view name);

// Sends SIGKILL to every process FindProcessesByName gives, checking each again through a
// process descriptor so that a reused id is never hit. Result: how many were signalled.
int KillProcessesByName(std::string_view name);

}  // namespace platform
