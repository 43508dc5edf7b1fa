/*
 * Builds Android binary XML documents byte by byte for the reader's tests. Each Start/End/Text
 * call appends one chunk to body_ right away, and any name or text it uses is entered into
 * strings_ through Str. Build assembles the result in a fixed order: the string pool made by Pool,
 * then the resource map if one was set, then body_. Pool therefore sees every string the chunk
 * calls added, so the pool must be built last.
 */
#include "tests/apkreader/axml_writer.h"

#include <algorithm>

#include "common/text/utf8.h"

namespace testaxml {

// Low byte first: U16(0x1234) yields the bytes 0x34, 0x12.
std::string U16(std::uint16_t value) {
  return std::string{static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
}

// Two little-endian halves, low half first: U32(0x01020304) yields 04 03 02 01.
std::string U32(std::uint32_t value) { return U16(value & 0xFFFF) + U16(value >> 16); }

namespace {

// Writes the common 8-byte chunk header (type, header size, total size) before body. header_size
// also counts the fixed fields that callers place at the start of body.
std::string Chunk(std::uint16_t type, std::uint16_t header_size, const std::string& body,
                  std::optional<std::uint32_t> size = {}) {
  // The default total is the 8 header bytes plus the body. An explicit size lets a test write a
  // chunk whose declared size disagrees with its bytes.
  return U16(type) + U16(header_size) + U32(size.value_or(static_cast<std::uint32_t>(8 + body.size()))) + body;
}

// Pool length prefix for UTF-8 strings: one byte below 0x80, otherwise two bytes with the top bit
// of the first set.
std::string Length8(std::size_t length) {
  if (length < 0x80) return std::string(1, static_cast<char>(length));
  // Example: length 200 (0xC8) becomes the bytes 0x80, 0xC8. Length 300 (0x12C) becomes 0x81,
  // 0x2C.
  return std::string{static_cast<char>(0x80 | (length >> 8)), static_cast<char>(length & 0xFF)};
}

}  // namespace

// Linear search returns the first equal string, so repeated names share one pool index.
std::uint32_t Writer::Str(const std::string& text) {
  const auto found = std::find(strings_.begin(), strings_.end(), text);
  if (found != strings_.end()) return static_cast<std::uint32_t>(found - strings_.begin());
  return AddString(text);
}

// Always appends, so the pool can hold duplicates at distinct indices.
std::uint32_t Writer::AddString(const std::string& text) {
  strings_.push_back(text);
  // Keeps raw_units_ the same length as strings_, with an empty entry meaning "encode the text
  // normally".
  raw_units_.emplace_back();
  return static_cast<std::uint32_t>(strings_.size() - 1);
}

// The units bypass UTF-8 conversion and are written verbatim by Pool in UTF-16 mode.
std::uint32_t Writer::AddUtf16Units(const std::u16string& units) {
  // The generated name starts with a control byte and carries the index, so a later Str call with
  // ordinary text does not match this entry. In UTF-8 mode Pool writes this name text itself,
  // because raw units are used only for UTF-16.
  strings_.push_back("\x01raw" + std::to_string(strings_.size()));
  raw_units_.push_back(units);
  return static_cast<std::uint32_t>(strings_.size() - 1);
}

void Writer::StartNamespace(const std::string& prefix, const std::string& uri) {
  // The body holds line number 1, no comment (kNone), then the prefix and URI pool indices. Header
  // size 16 is the 8-byte chunk header plus the line and comment fields.
  body_ += Chunk(0x0100, 16, U32(1) + U32(kNone) + U32(Str(prefix)) + U32(Str(uri)));
}

void Writer::EndNamespace(const std::string& prefix, const std::string& uri) {
  // Same layout as the start chunk, so prefix and URI are looked up again and reuse the same pool
  // indices.
  body_ += Chunk(0x0101, 16, U32(1) + U32(kNone) + U32(Str(prefix)) + U32(Str(uri)));
}

// Writes a start-element chunk whose attribute records follow the fixed element fields.
void Writer::StartElement(const std::string& name, const std::vector<Attribute>& attributes) {
  std::string body = U32(1) + U32(kNone) + U32(kNone) + U32(Str(name)) + U16(20) + U16(20) +
                     U16(static_cast<std::uint16_t>(attributes.size())) + U16(0) + U16(0) + U16(0);
  // Each record is 20 bytes, matching the declared attribute size: namespace, name and raw-value
  // indices (4 bytes each), then an 8-byte typed value (size 8, a zero byte, the type byte, then
  // the 4-byte data).
  for (const Attribute& a : attributes) {
    // An explicit name_index is written as given and never checked against the pool, so tests can
    // point at a resource-mapped or out-of-range name.
    const std::uint32_t name_index = a.name_index ? *a.name_index : Str(a.name);
    // No raw string is written as kNone; otherwise the raw text is entered into the pool.
    const std::uint32_t raw = a.raw ? Str(*a.raw) : kNone;
    // An empty URI means no namespace (kNone) rather than a pool entry for the empty string.
    body += U32(a.uri.empty() ? kNone : Str(a.uri)) + U32(name_index) + U32(raw) + U16(8) +
            std::string(1, '\0') + std::string(1, static_cast<char>(a.type)) + U32(a.data);
  }
  // Header size 16 again counts only the line and comment fields. The rest of the element data
  // counts as body.
  body_ += Chunk(0x0102, 16, body);
}

// The end-element chunk carries line, comment, namespace (always kNone here) and the name.
void Writer::EndElement(const std::string& name) {
  body_ += Chunk(0x0103, 16, U32(1) + U32(kNone) + U32(kNone) + U32(Str(name)));
}

// Writes a text chunk: the text's pool index followed by a typed value.
void Writer::Text(const std::string& text) {
  // The typed value has type byte 0x03 (kString in the tests) and data 0.
  body_ += Chunk(0x0104, 16, U32(1) + U32(kNone) + U32(Str(text)) + U16(8) + std::string(1, '\0') +
                                 std::string(1, '\x03') + U32(0));
}

// Header size is 8, so the whole body counts as chunk content. This lets a test inject an
// arbitrary chunk type or a wrong size.
void Writer::RawChunk(std::uint16_t type, const std::string& body, std::optional<std::uint32_t> size) {
  body_ += Chunk(type, 8, body, size);
}

// Builds the string pool chunk: a 28-byte header, one 32-bit offset per string, then the encoded
// strings. No style data is written, whatever style_count_ says.
std::string Writer::Pool() const {
  std::string offsets;
  std::string data;
  // Offsets are measured from the start of the string data, so the first string is always at
  // offset 0.
  for (std::size_t i = 0; i < strings_.size(); ++i) {
    const std::string& text = strings_[i];
    offsets += U32(static_cast<std::uint32_t>(data.size()));
    // The UTF-8 branch ignores raw_units_.
    if (utf8_) {
      // Writes the UTF-16 length, then the byte length, then the bytes and a NUL. For example, "中"
      // gets 1 and 3.
      data += Length8(Utf8ToUtf16(text).size()) + Length8(text.size()) + text + '\0';
    } else {
      // Raw units, when set for this index, replace the converted text.
      const std::u16string units = raw_units_[i] ? *raw_units_[i] : Utf8ToUtf16(text);
      // Lengths above 0x7FFF take two 16-bit words, the first flagged with 0x8000. For example,
      // 0x12345 units become 0x8001, 0x2345.
      if (units.size() > 0x7FFF) {
        data += U16(static_cast<std::uint16_t>(0x8000 | (units.size() >> 16))) +
                U16(static_cast<std::uint16_t>(units.size() & 0xFFFF));
      } else {
        data += U16(static_cast<std::uint16_t>(units.size()));
      }
      // Each unit is written little-endian, and a zero unit then terminates the string.
      for (const char16_t unit : units) data += U16(unit);
      data += U16(0);
    }
  }
  while (data.size() % 4 != 0) data += '\0';
  // The header fields are string count, style count, flags (0x100 for UTF-8), string data start,
  // and style data start (0).
  const auto count = static_cast<std::uint32_t>(strings_.size());
  // The string data starts after the 28-byte header and the 4-byte offsets. For example, 3 strings
  // put it at 28 + 12 = 40.
  const std::string body = U32(count) + U32(style_count_) + U32(utf8_ ? 0x100 : 0) + U32(28 + 4 * count) +
                           U32(0) + offsets + data;
  return Chunk(0x0001, 28, body);
}

// The outer XML header has type 0x0003 and an 8-byte header, and its size covers everything that
// follows.
std::string Writer::Build() const {
  std::string content = Pool();
  // The resource map chunk is written only when ids were set. Its ids line up with pool indices 0,
  // 1, 2 and so on.
  if (!resource_ids_.empty()) {
    std::string ids;
    for (const std::uint32_t id : resource_ids_) ids += U32(id);
    content += Chunk(0x0180, 8, ids);
  }
  content += body_;
  // The total is 8 plus the content, so the declared file size always matches the returned bytes.
  return U16(0x0003) + U16(8) + U32(static_cast<std::uint32_t>(8 + content.size())) + content;
}

}  // namespace testaxml
