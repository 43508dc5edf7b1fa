/*
 * Serializes a Table description into the byte layout of an Android resource table, for tests that
 * need hand-built inputs. Build writes a table chunk holding the global string pool and then one
 * package chunk per Package. Each package holds a type-name pool and a key pool, followed by its
 * type chunks, with a spec chunk placed before the first chunk of each type id. The key pool is
 * collected while the type chunks are encoded, so it can only be built after them. Every piece
 * goes through Chunk, which computes the header and total sizes from the bytes actually appended.
 */
#include "tests/apkreader/arsc_writer.h"

#include <algorithm>

#include "common/text/utf8.h"
#include "tests/apkreader/axml_writer.h"

namespace testarsc {
namespace {

using testaxml::U16;
using testaxml::U32;

std::string U8(std::uint8_t value) { return std::string(1, static_cast<char>(value)); }

// The header size counts the 8 bytes of type, header size and total size plus header_rest; the
// total adds the body. The header size is 16-bit, so header_rest must stay under 65528 bytes.
std::string Chunk(std::uint16_t type, const std::string& header_rest, const std::string& body) {
  const auto header_size = static_cast<std::uint16_t>(8 + header_rest.size());
  return U16(type) + U16(header_size) + U32(static_cast<std::uint32_t>(header_size + body.size())) +
         header_rest + body;
}

// Lengths below 0x80 take one byte. Larger ones take two, with the high bits and 0x80 in the
// first. For example, 200 becomes 0x80 0xC8. Only lengths up to 0x7FFF can be represented.
std::string Length8(std::size_t length) {
  if (length < 0x80) return U8(static_cast<std::uint8_t>(length));
  return U8(static_cast<std::uint8_t>(0x80 | (length >> 8))) + U8(static_cast<std::uint8_t>(length & 0xFF));
}

// Language and country are cut or NUL-padded to exactly two bytes each. The whole result is then
// zero-filled or truncated to c.size, so a smaller declared size drops trailing fields.
std::string ConfigBytes(const Config& c) {
  const auto two = [](const std::string& text) {
    std::string out = text.substr(0, 2);
    out.resize(2, '\0');
    return out;
  };
  std::string bytes = U32(c.size) + U16(c.mcc) + U16(c.mnc) + two(c.language) + two(c.country) +
                      U8(c.orientation) + U8(c.touchscreen) + U16(c.density) + U8(c.keyboard) +
                      U8(c.navigation) + U8(c.input_flags) + U8(0) + U16(c.screen_width) +
                      U16(c.screen_height) + U16(c.sdk) + U16(c.minor) + U8(c.screen_layout) +
                      U8(c.ui_mode) + U16(c.smallest_width_dp) + U16(c.width_dp) + U16(c.height_dp) + c.later_fields;
  bytes.resize(c.size, '\0');
  return bytes;
}

std::string ValueBytes(const Value& v) { return U16(8) + U8(0) + U8(v.type) + U32(v.data); }

// Returns the key's position in the package-wide key list, appending it the first time. Entries
// with the same key in any chunk of one package therefore share an index.
std::uint32_t KeyIndex(std::vector<std::string>& keys, const std::string& key) {
  const auto found = std::find(keys.begin(), keys.end(), key);
  if (found != keys.end()) return static_cast<std::uint32_t>(found - keys.begin());
  keys.push_back(key);
  return static_cast<std::uint32_t>(keys.size() - 1);
}

// Entries are encoded first so that each present entry's byte offset within the entry data is
// known before the offset table is written. Every entry form is a multiple of 4 bytes (8, 16, or
// 16 plus 12 per map), so offset/4 below is exact.
std::string TypeChunkBytes(const TypeChunk& chunk, std::vector<std::string>& keys) {
  std::string entries;
  std::vector<std::optional<std::uint32_t>> offsets;
  for (const std::optional<Entry>& entry : chunk.entries) {
    if (!entry) {
      offsets.push_back(std::nullopt);
      continue;
    }
    offsets.push_back(static_cast<std::uint32_t>(entries.size()));
    const std::uint32_t key = KeyIndex(keys, entry->key);
    // The compact form packs the key into 16 bits and puts the value type in the high byte of the
    // flags word. Keys above 65535 are truncated.
    if (entry->compact) {
      entries += U16(static_cast<std::uint16_t>(key)) + U16(static_cast<std::uint16_t>(0x0008 | (entry->value.type << 8))) +
                 U32(entry->value.data);
    } else if (entry->complex) {
      // A bag is a 16-byte header with flag 0x0001, then the key, the parent and the map count,
      // followed by one name and value per map.
      entries += U16(16) + U16(0x0001) + U32(key) + U32(entry->parent) +
                 U32(static_cast<std::uint32_t>(entry->maps.size()));
      for (const auto& [name, value] : entry->maps) entries += U32(name) + ValueBytes(value);
    } else {
      entries += U16(8) + U16(0) + U32(key) + ValueBytes(entry->value);
    }
  }
  std::string offset_bytes;
  std::uint32_t count = 0;
  std::uint8_t flags = 0;
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    switch (chunk.offsets) {
      case Offsets::k32:
        // In the 32-bit form, absent entries are written as 0xFFFFFFFF.
        offset_bytes += U32(offsets[i].value_or(0xFFFFFFFF));
        ++count;
        break;
      case Offsets::k16:
        flags = 0x02;
        // The 16-bit form stores offset/4, so an offset of 24 is written as 6. Absent entries are
        // written as 0xFFFF.
        offset_bytes += U16(offsets[i] ? static_cast<std::uint16_t>(*offsets[i] / 4) : 0xFFFF);
        ++count;
        break;
      case Offsets::kSparse:
        flags = 0x01;
        if (offsets[i]) {
          // The sparse form writes only present entries, as (index, offset/4) pairs. This makes
          // count the number of present entries rather than the number of slots. With no entries
          // at all, flags stays 0 in every form.
          offset_bytes += U16(static_cast<std::uint16_t>(i)) + U16(static_cast<std::uint16_t>(*offsets[i] / 4));
          ++count;
        }
        break;
    }
  }
  while (offset_bytes.size() % 4 != 0) offset_bytes += '\0';
  const std::string config = ConfigBytes(chunk.config);
  // The 12 bytes after the base header are the type id, flags, reserved, count and entries-start
  // fields. The config follows them.
  const auto header_size = static_cast<std::uint32_t>(8 + 12 + config.size());
  // Entries start right after the header and the padded offset table.
  const std::string header_rest = U8(chunk.type_id) + U8(flags) + U16(0) + U32(count) +
                                  U32(header_size + static_cast<std::uint32_t>(offset_bytes.size())) + config;
  return Chunk(0x0201, header_rest, offset_bytes + entries);
}

std::string TypeSpec(std::uint8_t type_id, std::uint32_t entry_count) {
  std::string flags;
  for (std::uint32_t i = 0; i < entry_count; ++i) flags += U32(0);
  return Chunk(0x0202, U8(type_id) + U8(0) + U16(0) + U32(entry_count), flags);
}

// Each type id gets a spec chunk only once, sized from the first chunk seen with that id. The 256
// slots cover every uint8 id.
std::string PackageBytes(const Package& package) {
  std::vector<std::string> keys;
  std::string chunks;
  std::vector<bool> spec_written(256, false);
  for (const TypeChunk& chunk : package.chunks) {
    if (!spec_written[chunk.type_id]) {
      chunks += TypeSpec(chunk.type_id, static_cast<std::uint32_t>(chunk.entries.size()));
      spec_written[chunk.type_id] = true;
    }
    chunks += TypeChunkBytes(chunk, keys);
  }
  const std::string type_pool = StringPool(package.type_names, false);
  const std::string key_pool = StringPool(keys, true);
  std::string name;
  // Exactly 128 UTF-16 units are written: each byte of the name is widened, the rest is
  // zero-filled, and names longer than 128 are cut.
  for (std::size_t i = 0; i < 128; ++i) name += U16(i < package.name.size() ? package.name[i] : 0);
  // The type pool starts right after the header, so its offset is header_size. The key pool
  // follows the type pool.
  std::string header_rest = U32(package.id) + name + U32(package.header_size) +
                            U32(static_cast<std::uint32_t>(package.type_names.size())) +
                            U32(static_cast<std::uint32_t>(package.header_size + type_pool.size())) +
                            U32(static_cast<std::uint32_t>(keys.size())) + U32(0);
  // Pads or truncates the header to header_size; the default of 288 is exactly 8 + 280 bytes of
  // fields. header_size must be at least 8.
  header_rest.resize(package.header_size - 8u, '\0');
  return Chunk(0x0200, header_rest, type_pool + key_pool + chunks);
}

}  // namespace

// Offsets are relative to the start of string data. UTF-8 entries write the byte count twice and
// end with NUL. UTF-16 entries write the unit count, truncated to 16 bits, and end with a zero
// unit.
std::string StringPool(const std::vector<std::string>& strings, bool utf8) {
  std::string offsets;
  std::string data;
  for (const std::string& text : strings) {
    offsets += U32(static_cast<std::uint32_t>(data.size()));
    if (utf8) {
      data += Length8(text.size()) + Length8(text.size()) + text + '\0';
    } else {
      const std::u16string units = Utf8ToUtf16(text);
      data += U16(static_cast<std::uint16_t>(units.size()));
      for (const char16_t unit : units) data += U16(unit);
      data += U16(0);
    }
  }
  while (data.size() % 4 != 0) data += '\0';
  const auto count = static_cast<std::uint32_t>(strings.size());
  // The fields are count, style count, flags (0x100 for UTF-8), strings start and styles start.
  // The strings start is the 28-byte header plus the offset array: 3 strings give 40.
  return Chunk(0x0001,
               U32(count) + U32(0) + U32(utf8 ? 0x100 : 0) + U32(28 + 4 * count) + U32(0),
               offsets + data);
}

std::string Build(const Table& table) {
  std::string body = StringPool(table.strings, table.utf8);
  for (const Package& package : table.packages) body += PackageBytes(package);
  return Chunk(0x0002, U32(static_cast<std::uint32_t>(table.packages.size())), body);
}

}  // namespace testarsc
