#pragma once
// Files to and from Base64 text, for the commands that carry binary files as text.

#include <string>

// Decodes the Base64 text (line ends "\r" and "\n" are removed from it in place) and
// writes the bytes to path (WriteWholeFile: the old file stays whole when the write fails;
// folders are not created).
// False, and nothing is written, when the text holds any other byte outside the
// alphabet, padding anywhere but at the end, or decodes to no bytes; false also when
// the file cannot be written completely.
bool SaveBase64ToFile(const std::string& path, std::string& text);

// text = the Base64 text (with "=" padding, no line breaks) of the whole regular file.
// False, with text unchanged, for a missing, unreadable, empty or non-regular file and
// for files of 2 GiB or more.
bool ReadFileAsBase64(const std::string& path, std::string& text);
