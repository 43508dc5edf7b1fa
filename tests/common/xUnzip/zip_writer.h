#pragma once
// Writes zip archives with minizip's own writer, for tests and benchmarks that need
// archives with particular names, modes or contents.

#include <cstdint>
#include <string>
#include <vector>

namespace testzip {

struct Item {
  std::string name;
  std::string data;
  // Full Unix st_mode (type and permission bits); 0 writes a plain DOS entry.
  std::uint32_t unix_mode = 0;
  // DOS attribute bits (0x01 read-only) of an entry without a Unix mode.
  std::uint32_t dos_attributes = 0;
  bool stored = false;  // true: no compression, so the data appear as-is in the file
};

// Local modification time written for every entry: 2021-03-04 05:06:08.
inline constexpr int kEntryYear = 2021, kEntryMonth = 3, kEntryDay = 4;
inline constexpr int kEntryHour = 5, kEntryMinute = 6, kEntrySecond = 8;

// True when the archive was written completely.
bool WriteZip(const std::string& path, const std::vector<Item>& items);

// An archive of one entry `name` holding `mib` MiB of zeros, deflated (to about a
// thousandth) as it is written: one that 7-Zip takes a while to unpack.
bool WriteZerosZip(const std::string& path, const std::string& name, int mib);

}  // namespace testzip
