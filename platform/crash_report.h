#pragma once
// Crash reports: when the process faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) or
// std::terminate runs, a text report is written to a file of its own, then the failure
// takes its course (the process ends by the same signal).
//
// The report holds the signal, its code and fault address, the registers, the thread,
// a backtrace and a bounded copy of /proc/self/maps. The writer is async-signal-safe:
// everything it needs is prepared when the handlers are installed, it formats numbers
// itself and allocates nothing. Faults on several threads are written one after the
// other; a fault inside the writer ends the process at once instead of hanging.

#include <cstddef>
#include <string>

namespace platform {

struct CrashTime {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Writes "<folder>crash_<exe_name>_YYYYMMDD_HHMMSS_pid<pid>_tid<tid>.dmp" and a NUL into
// out. Returns the length, or 0 when it does not fit into size - 1 bytes. Async-signal-safe.
std::size_t FormatCrashReportName(char* out, std::size_t size, const char* folder, const char* exe_name,
                                  const CrashTime& time, unsigned pid, unsigned tid);

// Installs the handlers once per process (later calls change nothing). Reports go to
// `folder` (ending with "/"; empty: the current folder "./"), named after `exe_name`.
// When a report cannot be created there, an empty "crash_fallback.dmp" is made in the
// current folder instead. Also gives the calling thread an alternate signal stack.
void InstallCrashHandlers(const std::string& folder, const std::string& exe_name);

// Gives the calling thread an alternate signal stack (freed when the thread ends), so a
// stack overflow on it is reported too. Call at the start of every thread we create.
void EnsureAltSignalStack();

}  // namespace platform
