#pragma once
// The one process-wide log file and the one layout of its lines:
//   [category]-[yyyy-mm-dd hh:mm:ss] "message"File:path, Line:n, Tid:t, Pid:p
// Lines are at most 4095 bytes (longer ones are cut), written at level info and
// flushed at once. Before InitFileLogger has succeeded nothing is written anywhere.
// Every function may be called from any thread.

#include <string>

// Creates the rotating file logger (5 MiB per file, the current file plus up to three
// older copies) writing to "<work_folder>/logs/main/<file_name>", creating the folders
// when missing. Returns the logger name (file_name), or the empty text when the file
// could not be opened: the process then keeps running without a logger.
// Call once, at start-up, before other threads log; later calls change nothing.
std::string InitFileLogger(const std::string& work_folder, const std::string& file_name);

// Turns the echo of every logged line to standard output on or off (off at start;
// start-up turns it on when the debug marker exists).
void SetLogConsoleEcho(bool on);

// Writes one finished line (without line end) to the log file, flushes, and echoes
// it when the echo is on. Does nothing at all without a logger.
void WriteLogLine(const char* line);

// Builds one log line from its pieces (see the layout above) and writes it.
// `file` and `line` name the call site; use ORV_LOG rather than calling this directly.
void WriteLogFormatted(const char* category, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// ORV_LOG("main", "open %s failed: %d", path.c_str(), err);
#define ORV_LOG(category, format, ...) \
  WriteLogFormatted((category), __FILE__, __LINE__, format __VA_OPT__(, ) __VA_ARGS__)
