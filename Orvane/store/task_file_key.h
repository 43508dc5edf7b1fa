#pragma once
// The AES-128 key of "task.json" files: the application id followed by a four-character
// suffix. Every unit that encrypts or decrypts task files builds its key here, so stores
// written by one of them are readable by all the others.

#include <string>

// Used when "init.ini" [misc] "task_key_suffix" is missing or not exactly four printable
// ASCII characters. Stores written with one suffix can be read only with the same one.
inline constexpr char kDefaultTaskKeySuffix[] = "Vq7r";

// "task_key_suffix" of "<app_folder>init.ini" (app_folder ends with "/"), or the default.
std::string ReadTaskKeySuffix(const std::string& app_folder);

// The key text: the application id up to its first NUL, then the suffix. The codec uses
// its first 16 bytes, padded with zero bytes when shorter.
std::string TaskFileKey(const std::string& appID, const std::string& suffix);
