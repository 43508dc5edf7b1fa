#pragma once
// Whole-file reads and writes of the store and the file commands. Files are opened without
// blocking, so a FIFO or device in place of a file is refused instead of stalling the
// thread that works on it.

#include <cstddef>
#include <string>

// The whole regular file (links followed, below 2 GiB); false when it cannot be read whole.
bool ReadWholeFile(const std::string& path, std::string& content);

// Creates or truncates path and writes content; false when it cannot be opened or written
// completely.
bool WriteWholeFile(const std::string& path, const std::string& content);
