/*
 * Reads a compiled Android resource table into spans over one owned byte buffer and prints
 * resources from it. parse walks the table header, the global string pool and each package.
 * parsePackage reads the package's type and key string pools and files every type chunk under its
 * type id, one chunk per configuration. Lookups split a 32-bit id into package (top byte), type
 * (next byte) and entry index (low 16 bits). entryAt decodes one entry from a chunk's offset
 * table, and stringOfValue and configToString render values and qualifiers. Printing goes through
 * write and charge; inside runBudgeted they draw on a work budget and end the output with "(output
 * cut)" once it runs out.
 */
#include "apkreader/ResourcesParser.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "apkreader/byte_reader.h"
#include "common/text/textcodec.h"
#include "platform/read_file.h"

namespace {

using apkreader::ByteReader;

// Chunk type codes, read from the first 16 bits of each chunk header.
constexpr std::uint16_t kStringPoolType = 0x0001;
constexpr std::uint16_t kPackageType = 0x0200;
constexpr std::uint16_t kTypeType = 0x0201;

// Header sizes in bytes: the table header (type, header size, chunk size, package count) is 12, a
// string pool header 28, a package header at most 288.
constexpr std::size_t kTableHeaderSize = 12;
constexpr std::size_t kPoolHeaderSize = 28;
constexpr std::size_t kPackageHeaderSize = 288;
constexpr std::size_t kTypeHeaderFixed = 20;  // chunk header, id, flags, reserved, count, start
// Configuration bytes kept, from its own size field through screenHeightDp at bytes 34..35;
// kMapSize is one complex-entry map, a name u32 plus an 8-byte value.
constexpr std::size_t kConfigFieldsSize = 36;
constexpr std::size_t kMapSize = 12;

// The UTF-8 pool flag; type chunk flags for sparse (index, offset) pairs and for 16-bit offsets;
// entry flags for complex (map) and compact 8-byte entries; kNoEntry and kNoEntry16 mark absent
// entries in the offset tables.
constexpr std::uint32_t kUtf8Flag = 0x100;
constexpr std::uint8_t kSparseFlag = 0x01;
constexpr std::uint8_t kOffset16Flag = 0x02;
constexpr std::uint16_t kComplexEntry = 0x0001;
constexpr std::uint16_t kCompactEntry = 0x0008;
constexpr std::uint32_t kNoEntry = 0xFFFFFFFF;
constexpr std::uint16_t kNoEntry16 = 0xFFFF;

// What visiting one configuration costs a print operation's budget.
constexpr std::size_t kChunkVisitWork = 16;

constexpr char kPoolTypeMessage[] = "parserResStringPool 需要定位到 RES_STRING_POOL_TYPE !\n";
constexpr char kPackageTypeMessage[] = "parserPackageResource 需要定位到 RES_TABLE_PACKAGE_TYPE !\n";

// "<decimal> or 0x<hexadecimal>"
std::string IdText(std::uint32_t id) {
  // 32 bytes hold the longest case, 10 decimal digits plus " or 0x" plus 8 hex digits, 24 in all;
  // for 255 the text is "255 or 0xff".
  char text[32];
  char* end = std::to_chars(text, text + sizeof text, id).ptr;
  end = std::copy_n(" or 0x", 6, end);
  end = std::to_chars(end, text + sizeof text, id, 16).ptr;
  return std::string(text, end);
}

// No bounds check here: every caller first proves the range with Fits or a size test.
std::uint16_t Load16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return ByteReader::Load16(bytes.data() + at);
}
std::uint32_t Load32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return ByteReader::Load32(bytes.data() + at);
}

bool Fits(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t count) {
  // Written as count <= size - at so that at + count can never overflow.
  return at <= bytes.size() && count <= bytes.size() - at;
}

// A string pool chunk at the start of `chunk` (which spans exactly the chunk). A pool
// whose inner offsets do not fit its chunk is kept empty.
ResourcesParser::ResStringPool ReadStringPool(std::span<const std::uint8_t> chunk) {
  ResourcesParser::ResStringPool pool;
  if (chunk.size() < kPoolHeaderSize) return pool;
  const std::uint32_t count = Load32(chunk, 8);
  const std::uint32_t style_count = Load32(chunk, 12);
  const std::uint32_t strings_start = Load32(chunk, 20);
  const std::uint32_t styles_start = Load32(chunk, 24);
  // count is bounded so its 4-byte offsets fit after the 28-byte header; a 128-byte chunk, for
  // instance, allows at most 25 strings.
  if (count > (chunk.size() - kPoolHeaderSize) / 4 || strings_start > chunk.size()) return pool;
  // Strings run to the chunk end, or up to the styles when there are any; styles that start before
  // the strings or past the chunk leave the whole pool empty.
  std::size_t strings_length = chunk.size() - strings_start;
  if (style_count != 0) {
    if (styles_start < strings_start || styles_start > chunk.size()) return pool;
    strings_length = styles_start - strings_start;
  }
  pool.stringCount = count;
  pool.styleCount = style_count;
  pool.flags = Load32(chunk, 16);
  // The stored offsets count from strings_start, which is why getStringFromPool indexes into
  // strings rather than into the chunk.
  pool.offsets = chunk.subspan(kPoolHeaderSize, 4 * static_cast<std::size_t>(count));
  pool.strings = chunk.subspan(strings_start, strings_length);
  return pool;
}

ResourcesParser::ResTableConfig ReadConfig(const std::uint8_t* fields) {
  ResourcesParser::ResTableConfig c;
  // Offsets are those of the configuration as stored after the type chunk's fixed 20 bytes; its
  // bytes 0..3 are its own size.
  c.size = ByteReader::Load32(fields);
  c.mcc = ByteReader::Load16(fields + 4);
  c.mnc = ByteReader::Load16(fields + 6);
  std::memcpy(c.language, fields + 8, 2);
  std::memcpy(c.country, fields + 10, 2);
  c.orientation = fields[12];
  c.touchscreen = fields[13];
  c.density = ByteReader::Load16(fields + 14);
  c.keyboard = fields[16];
  c.navigation = fields[17];
  c.inputFlags = fields[18];
  c.inputPad0 = fields[19];
  c.screenWidth = ByteReader::Load16(fields + 20);
  c.screenHeight = ByteReader::Load16(fields + 22);
  c.sdkVersion = ByteReader::Load16(fields + 24);
  c.minorVersion = ByteReader::Load16(fields + 26);
  c.screenLayout = fields[28];
  c.uiMode = fields[29];
  c.smallestScreenWidthDp = ByteReader::Load16(fields + 30);
  c.screenWidthDp = ByteReader::Load16(fields + 32);
  c.screenHeightDp = ByteReader::Load16(fields + 34);
  return c;
}

// A type chunk spanning exactly `chunk`; nothing when its inner layout does not fit.
std::optional<ResourcesParser::ResTableType> ReadTypeChunk(std::span<const std::uint8_t> chunk) {
  // The header must hold the fixed 20 bytes plus at least the configuration's 4-byte size field,
  // and must lie inside the chunk.
  if (chunk.size() < kTypeHeaderFixed + 4) return std::nullopt;
  const std::size_t header_size = Load16(chunk, 2);
  if (header_size < kTypeHeaderFixed + 4 || header_size > chunk.size()) return std::nullopt;
  ResourcesParser::ResTableType type;
  type.id = chunk[8];
  type.flags = chunk[9];
  type.entryCount = Load32(chunk, 12);
  const std::uint32_t entries_start = Load32(chunk, 16);
  // Only as much of the configuration as it declares (older tables wrote shorter ones).
  std::uint8_t fields[kConfigFieldsSize] = {};
  // The smallest of the declared size, the room left in the header and 36 bytes; a declared size
  // of 28, for instance, leaves screenLayout through screenHeightDp at zero.
  const std::size_t config_size = std::min<std::size_t>(
      {Load32(chunk, kTypeHeaderFixed), header_size - kTypeHeaderFixed, kConfigFieldsSize});
  std::memcpy(fields, chunk.data() + kTypeHeaderFixed, config_size);
  type.config = ReadConfig(fields);
  // Every qualifier byte counts, also those past the fields kept (locale script, round
  // screens, colour modes, ...).
  const std::size_t declared = std::min<std::size_t>(Load32(chunk, kTypeHeaderFixed), header_size - kTypeHeaderFixed);
  // Skips the 4-byte size field, so a configuration whose qualifier bytes are all zero counts as
  // the default one.
  const auto qualifiers = chunk.subspan(kTypeHeaderFixed, declared).subspan(std::min<std::size_t>(declared, 4));
  type.defaultConfig = std::all_of(qualifiers.begin(), qualifiers.end(), [](std::uint8_t b) { return b == 0; });
  const bool sparse = (type.flags & kSparseFlag) != 0;
  // Sparse chunks always use 4-byte pairs, whatever the 16-bit flag says.
  const std::size_t offset_size = !sparse && (type.flags & kOffset16Flag) ? 2 : 4;
  // The division keeps entryCount × offset_size from overflowing; the offset table must then fit
  // between the header's end and entries_start.
  if (type.entryCount > (chunk.size() - header_size) / offset_size) return std::nullopt;
  const std::size_t offsets_length = offset_size * type.entryCount;
  if (entries_start < header_size + offsets_length || entries_start > chunk.size()) return std::nullopt;
  type.offsets = chunk.subspan(header_size, offsets_length);
  // Entry offsets, however stored, count from entries_start.
  type.entries = chunk.subspan(entries_start);
  return type;
}

std::optional<std::uint32_t> ParseId(const std::string& text) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* begin = text.data() + (hex ? 2 : 0);
  const char* end = text.data() + text.size();
  std::uint32_t id = 0;
  const auto [stop, error] = std::from_chars(begin, end, id, hex ? 16 : 10);
  if (error != std::errc() || stop != end || begin == end) return std::nullopt;
  return id;
}

}  // namespace

// ---- Type chunks -----------------------------------------------------------------------

std::optional<ResourcesParser::Entry> ResourcesParser::ResTableType::entryAt(std::uint32_t index) const {
  std::uint64_t offset = 0;
  if (flags & kSparseFlag) {
    // Pairs (entry index u16, offset / 4 u16), sorted by entry index.
    std::uint32_t low = 0, high = entryCount;
    // A lower-bound search on the pairs' index halves; a match gives its offset, stored divided by
    // 4. With pairs (2,0) and (5,3), index 5 finds byte 12 and index 3 finds nothing.
    while (low < high) {
      const std::uint32_t middle = low + (high - low) / 2;
      const std::uint16_t at = Load16(offsets, 4 * static_cast<std::size_t>(middle));
      if (at < index) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    if (low == entryCount || Load16(offsets, 4 * static_cast<std::size_t>(low)) != index)
      return std::nullopt;
    offset = 4u * Load16(offsets, 4 * static_cast<std::size_t>(low) + 2);
  } else if (index >= entryCount) {
    return std::nullopt;
  } else if (flags & kOffset16Flag) {
    const std::uint16_t stored = Load16(offsets, 2 * static_cast<std::size_t>(index));
    if (stored == kNoEntry16) return std::nullopt;
    // 16-bit offsets are stored divided by 4, so a stored 3 means byte 12.
    offset = 4u * stored;
  } else {
    offset = Load32(offsets, 4 * static_cast<std::size_t>(index));
    if (offset == kNoEntry) return std::nullopt;
  }

  // Every entry needs at least its first 8 bytes inside the entries span.
  if (!Fits(entries, offset, 8)) return std::nullopt;
  const std::size_t at = static_cast<std::size_t>(offset);
  const std::uint16_t entry_flags = Load16(entries, at + 2);
  Entry entry;
  // In a compact entry the key is the first u16 and the flags' high byte is the value type, with
  // the 4-byte data after them; size 8 and res0 0 are filled in.
  if (entry_flags & kCompactEntry) {
    // Key, flags with the data type in their high byte, and the data: 8 bytes in all.
    entry.key = Load16(entries, at);
    entry.value = {8, 0, static_cast<std::uint8_t>(entry_flags >> 8), Load32(entries, at + 4)};
    return entry;
  }
  // Otherwise the first u16 is the entry's header size and the key index sits at byte 4; the value
  // or the maps follow that header.
  const std::size_t size = Load16(entries, at);
  entry.key = Load32(entries, at + 4);
  entry.complex = (entry_flags & kComplexEntry) != 0;
  // A header smaller than 8 bytes would overlap the value that follows it, so the entry is
  // refused.
  if (size < 8) return std::nullopt;
  if (entry.complex) {
    // Complex entries also carry parent and map count at bytes 8 and 12; the count is bounded so
    // that count × 12 bytes of maps fit after the header.
    if (size < 16 || !Fits(entries, at, size)) return std::nullopt;
    entry.parent = Load32(entries, at + 8);
    entry.count = Load32(entries, at + 12);
    if (entry.count > (entries.size() - at - size) / kMapSize) return std::nullopt;
    entry.maps = entries.subspan(at + size, kMapSize * entry.count);
    return entry;
  }
  // A simple entry's value is the 8 bytes right after its header: size u16, res0, dataType, data
  // u32.
  if (!Fits(entries, at + size, 8)) return std::nullopt;
  entry.value = {Load16(entries, at + size), entries[at + size + 2], entries[at + size + 3],
                 Load32(entries, at + size + 4)};
  return entry;
}

void ResourcesParser::ResTableType::forEachEntryIndex(const std::function<void(std::uint32_t)>& visit) const {
  // Indexes are visited in chunk order; in a sparse chunk only a strictly increasing run counts,
  // matching what the binary search in entryAt can find.
  std::optional<std::uint32_t> last;
  for (std::uint32_t i = 0; i < entryCount; ++i) {
    std::uint32_t index = i;
    if (flags & kSparseFlag) {
      index = Load16(offsets, 4 * static_cast<std::size_t>(i));
      if (last && index <= *last) continue;  // pairs out of order: not findable by entryAt either
    } else if (flags & kOffset16Flag) {
      if (Load16(offsets, 2 * static_cast<std::size_t>(i)) == kNoEntry16) continue;
    } else if (Load32(offsets, 4 * static_cast<std::size_t>(i)) == kNoEntry) {
      continue;
    }
    last = index;
    visit(index);
  }
}

// ---- Reading the table ---------------------------------------------------------------

namespace {

// The whole file; empty when it cannot be read. Unbounded: the caller extracted the file
// within its own limit.
std::vector<std::uint8_t> ReadWholeFile(const std::string& path) {
  // The bytes are copied into a vector the parser owns, since every span it keeps points into
  // data_.
  const platform::FileContent file = platform::ReadRegularFile(path, std::numeric_limits<std::uint64_t>::max());
  return std::vector<std::uint8_t>(file.bytes.begin(), file.bytes.end());
}

}  // namespace

ResourcesParser::ResourcesParser(const std::string& path, std::ostream& out)
    : ResourcesParser(ReadWholeFile(path), out) {}

ResourcesParser::ResourcesParser(std::vector<std::uint8_t> data, std::ostream& out)
    : data_(std::move(data)), out_(out) {
  // Parsing happens once here; the stored spans point into data_, so data_ must stay unchanged
  // afterwards.
  parse();
}

void ResourcesParser::parse() {
  const std::span<const std::uint8_t> all(data_);
  // A file shorter than the table header declares no packages, and the pool test below then prints
  // its message.
  const std::uint32_t package_count = Fits(all, 0, kTableHeaderSize) ? Load32(all, 8) : 0;
  std::size_t pos = kTableHeaderSize;
  if (!Fits(all, pos, 8) || Load16(all, pos) != kStringPoolType) {
    out_ << kPoolTypeMessage;
    return;
  }
  const std::uint32_t pool_size = Load32(all, pos + 4);
  // A pool size under 8 or past the file ends parsing without a message, and no package is read.
  if (pool_size < 8 || !Fits(all, pos, pool_size)) return;
  globalStrings_ = ReadStringPool(all.subspan(pos, pool_size));
  pos += pool_size;
  for (std::uint32_t i = 0; i < package_count; ++i) {
    // A package that fails stops the walk; packages already read stay usable.
    if (!parsePackage(pos)) break;
  }
}

// Reads the package at pos and its chunks up to the next package header; pos ends there.
// False when reading stops.
bool ResourcesParser::parsePackage(std::size_t& pos) {
  const std::span<const std::uint8_t> all(data_);
  if (!Fits(all, pos, 8) || Load16(all, pos) != kPackageType) {
    out_ << kPackageTypeMessage;
    return false;
  }
  const std::size_t header_size = Load16(all, pos + 2);
  if (header_size < 8 || !Fits(all, pos, header_size)) return false;
  // Older tools wrote shorter headers: fields beyond the declared size read as zeros.
  std::uint8_t header[kPackageHeaderSize] = {};
  std::memcpy(header, all.data() + pos, std::min(header_size, kPackageHeaderSize));
  auto package = std::make_shared<PackageResource>();
  package->id = ByteReader::Load32(header + 8);
  // The name is up to 128 UTF-16 units from byte 12, ending at the first zero unit; 12 + 256 bytes
  // stay inside the 288-byte copy.
  std::size_t name_units = 0;
  while (name_units < 128 && ByteReader::Load16(header + 12 + 2 * name_units) != 0) ++name_units;
  package->name = apkreader::Utf16UnitsToUtf8(header + 12, name_units);

  // The type strings follow the header as declared, the key strings follow them.
  std::size_t at = pos + header_size;
  // Both pools must be present and fit, or the package is dropped before it is registered.
  for (ResStringPool* pool : {&package->typeStrings, &package->keyStrings}) {
    if (!Fits(all, at, 8) || Load16(all, at) != kStringPoolType) return false;
    const std::uint32_t size = Load32(all, at + 4);
    if (size < 8 || !Fits(all, at, size)) return false;
    *pool = ReadStringPool(all.subspan(at, size));
    at += size;
  }
  // A later package with the same id or name replaces the earlier one in that map.
  packagesById_[package->id] = package;
  packagesByName_[package->name] = package;

  // Chunks other than type chunks are skipped. A type chunk whose inner layout fails is dropped
  // without ending the walk, but a chunk size that does not fit ends the package.
  while (Fits(all, at, 8)) {
    const std::uint16_t type = Load16(all, at);
    const std::uint32_t size = Load32(all, at + 4);
    if (size < 8 || !Fits(all, at, size)) return false;
    // The next package header ends this package; pos is left on it for the next parsePackage.
    if (type == kPackageType) break;
    if (type == kTypeType) {
      if (auto chunk = ReadTypeChunk(all.subspan(at, size))) package->types[chunk->id].push_back(*chunk);
    }
    at += size;
  }
  pos = at;
  return true;
}

// ---- Strings and names -----------------------------------------------------------------

std::string ResourcesParser::getStringFromPool(const ResStringPool& pool, std::uint32_t index) {
  if (index >= pool.stringCount) return "???";
  const std::span<const std::uint8_t> data = pool.strings;
  // index < stringCount keeps this read inside offsets, which span 4 × stringCount bytes.
  std::size_t at = Load32(pool.offsets, 4 * static_cast<std::size_t>(index));
  if (pool.flags & kUtf8Flag) {
    // Each UTF-8 length takes one byte, or two when its high bit is set (0x85 starts a two-byte
    // length); both are skipped, and the text is read up to its zero byte instead.
    for (int field = 0; field < 2; ++field) {  // lengths in UTF-16 units, then in bytes
      if (!Fits(data, at, 1)) return "???";
      if ((data[at] & 0x80) != 0) ++at;
      ++at;
    }
    if (at > data.size()) return "???";
    const auto begin = data.begin() + static_cast<std::ptrdiff_t>(at);
    const auto end = std::find(begin, data.end(), 0);
    return apkreader::PoolUtf8ToUtf8(data.data() + at, static_cast<std::size_t>(end - begin));
  }
  if (!Fits(data, at, 2)) return "???";
  // A UTF-16 length with its high bit set takes two units (4 bytes), else one; the text then runs
  // to a zero unit or the end of the strings.
  at += (Load16(data, at) & 0x8000) ? 4 : 2;
  if (at > data.size()) return "???";
  std::size_t units = 0;
  while (Fits(data, at + 2 * units, 2) && Load16(data, at + 2 * units) != 0) ++units;
  return apkreader::Utf16UnitsToUtf8(data.data() + at, units);
}

std::span<const ResourcesParser::ResTableType> ResourcesParser::getTypesForId(std::uint32_t id) const {
  // For 0x7f040001 the package is 0x7f, the type 0x04 and the entry index 0x0001.
  const auto package = packagesById_.find(id >> 24);
  if (package == packagesById_.end()) return {};
  const auto type = package->second->types.find(static_cast<std::uint8_t>(id >> 16));
  if (type == package->second->types.end()) return {};
  return type->second;
}

std::string ResourcesParser::getNameForId(std::uint32_t id) const {
  const std::span<const ResTableType> types = getTypesForId(id);
  const std::uint32_t index = id & 0xFFFF;
  // The first configuration bounds the index (a sparse chunk counts entries, not indexes).
  const bool in_range = !types.empty() && ((types[0].flags & kSparseFlag) != 0 || index < types[0].entryCount);
  if (in_range) {
    for (const ResTableType& type : types) {
      // Each configuration visited costs the budget, so name lookups made while printing count as
      // well.
      charge(kChunkVisitWork);
      if (const auto entry = type.entryAt(index))
        return getStringFromPool(packagesById_.at(id >> 24)->keyStrings, entry->key);
    }
  }
  return FormatString("?\?\?(0x%08x)", id);
}

std::vector<ResourcesParser::ConfiguredValue> ResourcesParser::valuesForId(std::uint32_t id) const {
  std::vector<ConfiguredValue> values;
  for (const ResTableType& type : getTypesForId(id)) {
    const std::optional<Entry> entry = type.entryAt(id & 0xFFFF);
    // Complex entries have no single value and are left out; values keep chunk order, so the last
    // one comes from the last configuration.
    if (entry && !entry->complex) values.push_back({&type, entry->value});
  }
  return values;
}

std::string ResourcesParser::typeName(const PackageResource& package, std::uint8_t typeId) const {
  return getStringFromPool(package.typeStrings, static_cast<std::uint32_t>(typeId) - 1);
}

std::string ResourcesParser::attributeName(std::uint32_t id) const {
  static constexpr const char* kSpecial[] = {"ATTR_TYPE", "ATTR_MIN", "ATTR_MAX", "ATTR_L10N",
                                             "ATTR_OTHER", "ATTR_ZERO", "ATTR_ONE", "ATTR_TWO",
                                             "ATTR_FEW", "ATTR_MANY"};
  // 0x01000000..0x01000009 are fixed attribute names, not table ids.
  if (id >= 0x1000000 && id <= 0x1000009) return kSpecial[id - 0x1000000];
  return getNameForId(id);
}

std::string ResourcesParser::attributeFormatName(std::uint32_t format) {
  switch (format) {
    case 1: return "reference";
    case 2: return "string";
    case 4: return "integer";
    case 8: return "boolean";
    case 16: return "color";
    case 32: return "float";
    case 64: return "dimension";
    case 128: return "fraction";
    case 0xFFFF: return "any";
    case 0x10000: return "enum";
    case 0x20000: return "flags";
    default: return "unknown";
  }
}

// ---- Values ------------------------------------------------------------------------------

std::string ResourcesParser::stringOfComplex(std::uint32_t complex, bool isFraction) {
  static constexpr const char* kDimensionUnits[] = {"px", "dp", "sp", "pt", "in", "mm"};
  static constexpr const char* kFractionUnits[] = {"%", "%p"};
  // The low 4 bits pick the unit: unit 1 appends "dp" to a dimension and "%p" to a fraction, and
  // units past the tables append " (unknown unit)".
  const std::uint32_t unit = complex & 0xF;
  std::string text = apkreader::FormatFloat(apkreader::ComplexToFloat(complex));
  if (isFraction) return text + (unit < std::size(kFractionUnits) ? kFractionUnits[unit] : " (unknown unit)");
  return text + (unit < std::size(kDimensionUnits) ? kDimensionUnits[unit] : " (unknown unit)");
}

std::string ResourcesParser::stringOfValue(const ResValue& value) const {
  const std::uint32_t data = value.data;
  switch (value.dataType) {
    case 0x00: return "(null)";
    case 0x01: return "(reference) " + getNameForId(data);
    case 0x02: return "(attribute) " + getNameForId(data);
    case 0x03: return "(string) " + getStringFromPool(globalStrings_, data);
    case 0x04: {
      float number;
      // The 32 bits are reinterpreted as a float, not converted.
      std::memcpy(&number, &data, sizeof number);
      return "(float) " + apkreader::FormatFloat(number);
    }
    case 0x05: return "(dimension) " + stringOfComplex(data, false);
    case 0x06: return "(fraction) " + stringOfComplex(data, true);
    // 0x12 lies inside the integer range 0x10..0x1B but is caught here first.
    case 0x12: return std::string("(boolean) ") + (data != 0 ? "true" : "false");
    default: break;
  }
  // Types 0x1C..0x1F all print as eight hex digits.
  if (value.dataType >= 0x1C && value.dataType <= 0x1F) return FormatString("(color) #%08x", data);
  if (value.dataType >= 0x10 && value.dataType <= 0x1B)
    return FormatString("(int) %d or 0x%08x", static_cast<std::int32_t>(data), data);
  return FormatString("(unknown type) t=0x%02x d=0x%08x (s=0x%04x r=0x%02x)", value.dataType, data,
                value.size, value.res0);
}

std::string ResourcesParser::configToString(const ResTableConfig& c) {
  std::vector<std::string> parts;
  const auto masked = [](const char* prefix, unsigned value) { return prefix + std::to_string(value); };
  const auto chars = [](const char (&two)[2]) {
    // A code with a zero second byte prints as one character, otherwise both characters: "en"
    // stays "en".
    return std::string(two, two[1] != 0 ? 2 : 1);
  };
  // Qualifiers join with "-" in this fixed order; language "en", country "US", density 240 and
  // sdkVersion 21 give "en-US-hdpi-v21".
  if (c.mcc) parts.push_back(std::to_string(c.mcc) + "mcc");
  if (c.mnc) parts.push_back(std::to_string(c.mnc) + "mnc");
  if (c.language[0]) parts.push_back(chars(c.language));
  if (c.country[0]) parts.push_back(chars(c.country));
  // Layout direction is the top two bits of screenLayout; the size and long tests below use the
  // lower ones.
  if (const unsigned dir = c.screenLayout & 0xC0) {
    parts.push_back(dir == 0x40 ? "ldltr" : dir == 0x80 ? "ldrtl" : masked("layoutDir=", dir));
  }
  if (c.smallestScreenWidthDp) parts.push_back("sw" + std::to_string(c.smallestScreenWidthDp) + "dp");
  if (c.screenWidthDp) parts.push_back("w" + std::to_string(c.screenWidthDp) + "dp");
  if (c.screenHeightDp) parts.push_back("h" + std::to_string(c.screenHeightDp) + "dp");
  if (const unsigned size = c.screenLayout & 0x0F) {
    static constexpr const char* kSizes[] = {"", "small", "normal", "large", "xlarge"};
    parts.push_back(size <= 4 ? kSizes[size] : masked("screenLayoutSize=", size));
  }
  if (const unsigned length = c.screenLayout & 0x30) {
    parts.push_back(length == 0x10 ? "notlong" : length == 0x20 ? "long" : masked("screenLayoutLong=", length));
  }
  if (c.orientation) {
    static constexpr const char* kOrientations[] = {"", "port", "land", "square"};
    parts.push_back(c.orientation <= 3 ? kOrientations[c.orientation] : masked("orientation=", c.orientation));
  }
  if (const unsigned type = c.uiMode & 0x0F) {
    static constexpr const char* kTypes[] = {"", "", "desk", "car", "television", "appliance"};
    // Types 2..5 have names; any other non-zero type, 1 included, prints as "uiModeType=<n>".
    parts.push_back(type >= 2 && type <= 5 ? kTypes[type] : masked("uiModeType=", type));
  }
  if (const unsigned night = c.uiMode & 0x30) {
    parts.push_back(night == 0x10 ? "notnight" : night == 0x20 ? "night" : masked("uiModeNight=", night));
  }
  if (c.density) {
    switch (c.density) {
      case 120: parts.push_back("ldpi"); break;
      case 160: parts.push_back("mdpi"); break;
      case 213: parts.push_back("tvdpi"); break;
      case 240: parts.push_back("hdpi"); break;
      case 320: parts.push_back("xhdpi"); break;
      case 480: parts.push_back("xxhdpi"); break;
      case 0xFFFF: parts.push_back("nodpi"); break;
      default: parts.push_back(std::to_string(c.density) + "dpi"); break;
    }
  }
  if (c.touchscreen) {
    static constexpr const char* kTouch[] = {"", "notouch", "stylus", "finger"};
    parts.push_back(c.touchscreen <= 3 ? kTouch[c.touchscreen] : masked("touchscreen=", c.touchscreen));
  }
  if (c.keyboard) {
    static constexpr const char* kKeyboards[] = {"", "nokeys", "qwerty", "12key"};
    parts.push_back(c.keyboard <= 3 ? kKeyboards[c.keyboard] : masked("keyboard=", c.keyboard));
  }
  if (const unsigned keys = c.inputFlags & 0x03) {
    static constexpr const char* kKeys[] = {"", "keysexposed", "keyshidden", "keyssoft"};
    // Two bits can only index the table's four entries, so no fallback is needed.
    parts.push_back(kKeys[keys]);
  }
  if (c.navigation) {
    static constexpr const char* kNavigation[] = {"", "nonav", "dpad", "trackball", "wheel"};
    parts.push_back(c.navigation <= 4 ? kNavigation[c.navigation] : masked("navigation=", c.navigation));
  }
  if (const unsigned nav = c.inputFlags & 0x0C) {
    parts.push_back(nav == 0x04 ? "navsexposed" : nav == 0x08 ? "navhidden" : masked("inputFlagsNavHidden=", nav));
  }
  // Printed as "<width>x<height>" when either is set, e.g. "800x480".
  if (c.screenWidth || c.screenHeight)
    parts.push_back(std::to_string(c.screenWidth) + "x" + std::to_string(c.screenHeight));
  if (c.sdkVersion || c.minorVersion) {
    std::string version = "v" + std::to_string(c.sdkVersion);
    // sdkVersion 21 with minorVersion 1 gives "v21.1".
    if (c.minorVersion) version += "." + std::to_string(c.minorVersion);
    parts.push_back(version);
  }
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : "-") + part;
  return text;
}

// ---- Printing ----------------------------------------------------------------------------

void ResourcesParser::charge(std::size_t work) const {
  // Outside runBudgeted there is no budget and nothing is counted.
  if (!budget_) return;
  // The work that would overrun is not deducted; OutputCut unwinds to runBudgeted.
  if (work > *budget_) throw OutputCut();
  *budget_ -= work;
}

void ResourcesParser::write(const std::string& text) {
  // Charged before writing, so a text that would overrun is never partly printed.
  charge(text.size());
  out_ << text;
}

void ResourcesParser::runBudgeted(const std::function<void()>& operation) {
  // Each operation starts from a full kPrintBudget.
  budget_ = kPrintBudget;
  try {
    operation();
  } catch (const OutputCut&) {
    // Text already written stays; the note marks where the output stopped.
    out_ << "(output cut)\n";
  }
  // Clearing the budget leaves later unbudgeted calls unlimited.
  budget_.reset();
}

void ResourcesParser::printEntry(const PackageResource& package, const std::string& type, const Entry& entry,
                                 std::uint32_t id, const std::string& indent) {
  const std::string key = getStringFromPool(package.keyStrings, entry.key);
  if (!entry.complex) {
    // Ids carry no meaningful value, so only the key and id are printed.
    if (type == "id") {
      write(indent + "\t" + key + " (" + IdText(id) + ")\n");
    } else {
      write(indent + "\t" + key + " (" + IdText(id) + ") = " + stringOfValue(entry.value));
    }
    return;
  }
  // A complex entry prints its key, its parent's name if it has one, and one line per map.
  write(indent + key);
  if (entry.parent != 0) write(indent + "\tparent: " + getNameForId(entry.parent));
  for (std::uint32_t i = 0; i < entry.count; ++i) {
    const std::size_t at = kMapSize * i;
    const std::uint32_t name = Load32(entry.maps, at);
    const ResValue value{Load16(entry.maps, at + 4), entry.maps[at + 6], entry.maps[at + 7],
                         Load32(entry.maps, at + 8)};
    // Names outside 0x01000000..0x01000009 are attribute references with a value; the fixed names
    // carry a format in data, e.g. 4 prints "integer", while a combined mask such as 5 prints
    // "unknown".
    if (name < 0x1000000 || name > 0x1000009) {
      write(indent + "\t\t" + attributeName(name) + "(" + IdText(name) + ") = " + stringOfValue(value));
    } else {
      write(indent + "\t" + attributeName(name) + "(" + IdText(name) + ") " + attributeFormatName(value.data));
    }
  }
}

void ResourcesParser::getResourceForId(const std::string& idText, std::string& outValue) {
  const std::optional<std::uint32_t> id = ParseId(idText);
  // Text that fails to parse is treated like an id with no types.
  const std::span<const ResTableType> types = id ? getTypesForId(*id) : std::span<const ResTableType>();
  if (types.empty()) {
    runBudgeted([&] { write("can't find resource for " + idText + "\n"); });
    return;
  }
  // Non-empty types mean the package id was found, so at() finds it here.
  const PackageResource& package = *packagesById_.at(*id >> 24);
  const std::string type = typeName(package, static_cast<std::uint8_t>(*id >> 16));
  runBudgeted([&] {
    for (const ResTableType& chunk : types) {
      charge(kChunkVisitWork);
      // Every chunk costs kChunkVisitWork, even one that lacks the entry.
      const std::optional<Entry> entry = chunk.entryAt(*id & 0xFFFF);
      if (!entry) continue;
      const std::string config = configToString(chunk.config);
      // Line head: type plus configuration, e.g. "string-fr : ", or "string : " for the default
      // one.
      write(type + (config.empty() ? "" : "-" + config) + " : ");
      printEntry(package, type, *entry, *id, "");
      write("\n");
    }
  });
  // The value does not wait for the printing: it is the last configuration's, found
  // once whatever the budget left.
  if (type == "id") return;
  const std::vector<ConfiguredValue> values = valuesForId(*id);
  if (!values.empty()) outValue = stringOfValue(values.back().value);
}

void ResourcesParser::printStringResources() {
  runBudgeted([&] {
    // Every package name is printed; only chunks of the type named "string" are listed under it.
    for (const auto& [name, package] : packagesByName_) {
      write(name + "\n");
      for (const auto& [typeId, chunks] : package->types) {
        const std::string type = typeName(*package, typeId);
        if (type != "string") continue;
        for (const ResTableType& chunk : chunks) {
          bool first = true;
          chunk.forEachEntryIndex([&](std::uint32_t index) {
            charge(kChunkVisitWork);
            const std::optional<Entry> entry = chunk.entryAt(index);
            if (!entry) return;
            // The configuration line is written once per chunk, before its first entry, so a chunk
            // with no entries prints nothing.
            if (first) {
              const std::string config = configToString(chunk.config);
              write("\n\t" + type + (config.empty() ? "" : "-" + config) + "\n");
              first = false;
            }
            // The id is rebuilt from package, type and index: package 0x7f, type 3 and index 2
            // give 0x7f030002.
            const std::uint32_t id = (package->id << 24) | (static_cast<std::uint32_t>(typeId) << 16) | index;
            printEntry(*package, type, *entry, id, "\t\t");
          });
        }
      }
    }
  });
}
