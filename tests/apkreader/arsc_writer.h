#pragma once
// A small writer of Android resource tables ("resources.arsc") for tests and benchmarks.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testarsc {

struct Value {
  std::uint8_t type = 0x03;
  std::uint32_t data = 0;
};

struct Entry {
  std::string key;
  Value value;
  bool compact = false;  // 8-byte entry with the value inside
  bool complex = false;  // a bag: parent and maps
  std::uint32_t parent = 0;
  std::vector<std::pair<std::uint32_t, Value>> maps;
};

// The configuration fields in file order (the 64-byte form aapt writes).
struct Config {
  std::uint16_t mcc = 0, mnc = 0;
  std::string language, country;  // up to two characters
  std::uint8_t orientation = 0, touchscreen = 0;
  std::uint16_t density = 0;
  std::uint8_t keyboard = 0, navigation = 0, input_flags = 0;
  std::uint16_t screen_width = 0, screen_height = 0, sdk = 0, minor = 0;
  std::uint8_t screen_layout = 0, ui_mode = 0;
  std::uint16_t smallest_width_dp = 0, width_dp = 0, height_dp = 0;
  std::string later_fields;  // bytes after those above (locale script, round screens, ...)
  std::uint32_t size = 64;  // declared size; shorter forms write only that many bytes
};

enum class Offsets { k32, k16, kSparse };

struct TypeChunk {
  std::uint8_t type_id = 1;
  Config config;
  std::vector<std::optional<Entry>> entries;  // by entry index; nullopt = absent
  Offsets offsets = Offsets::k32;
};

struct Package {
  std::uint32_t id = 0x7f;
  std::string name = "com.example.app";
  std::vector<std::string> type_names;  // type id 1 is type_names[0]
  std::vector<TypeChunk> chunks;        // written in this order
  std::uint16_t header_size = 288;
};

struct Table {
  std::vector<std::string> strings;  // the global pool
  bool utf8 = true;
  std::vector<Package> packages;
};

std::string Build(const Table& table);

// A string pool chunk on its own (for hand-made tables).
std::string StringPool(const std::vector<std::string>& strings, bool utf8);

}  // namespace testarsc
