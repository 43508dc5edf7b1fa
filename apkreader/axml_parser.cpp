/*
 * Parses a whole binary XML document held in memory into a property tree. Run walks the chunks
 * after the 8-byte file header and hands each chunk to one handler chosen by its type. The string
 * pool and resource map fill tables that later chunks index. Namespace and element chunks push and
 * pop a stack of open elements, and new children and text go under the innermost one. Strings are
 * decoded on first use and cached, and every allocation for the tree or the tables is first
 * charged against one budget, so input that is too large fails before it is allocated. Any element
 * or text chunk needs a string pool before it, because with no pool String throws.
 */
#include "apkreader/axml_parser.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "apkreader/byte_reader.h"
#include "apkreader/framework_attr_names.h"

namespace jitana {
namespace {

using apkreader::ByteReader;
using boost::property_tree::ptree;

constexpr std::uint16_t kXmlFile = 0x0003;
constexpr std::uint16_t kStringPool = 0x0001;
constexpr std::uint16_t kStartNamespace = 0x0100;
constexpr std::uint16_t kEndNamespace = 0x0101;
constexpr std::uint16_t kStartElement = 0x0102;
constexpr std::uint16_t kEndElement = 0x0103;
constexpr std::uint16_t kText = 0x0104;
constexpr std::uint16_t kResourceMap = 0x0180;

// Index meaning "no string": no namespace, no raw value, or (as a prefix) a default-namespace
// declaration that is written as plain "xmlns".
constexpr std::uint32_t kNone = 0xFFFFFFFF;
constexpr std::uint32_t kUtf8Flag = 0x100;
// One attribute record in a start-element chunk: namespace, name and raw value (4 bytes each),
// value size (2), reserved (1), data type (1) and data (4).
constexpr std::size_t kAttributeSize = 20;

// A text longer than the in-place buffer of std::string costs a heap block besides.
constexpr std::size_t kStringBlockCost = 32;

// Lower-case hex without leading zeros, e.g. 31 gives "1f"; nine bytes hold eight digits and the
// NUL.
std::string Hex(std::uint32_t value) {
  char text[9];
  const int length = std::snprintf(text, sizeof text, "%x", value);
  return std::string(text, static_cast<std::size_t>(length));
}

// The text of a typed attribute value without a raw string.
std::string RenderTypedValue(std::uint8_t type, std::uint32_t data) {
  static constexpr const char* kDimensionUnits[] = {"px", "dip", "sp", "pt", "in", "mm"};
  static constexpr const char* kFractionUnits[] = {"%", "%p"};
  switch (type) {
    case 0x00:
      return "null";
    case 0x04: {
      float value;
      static_assert(sizeof value == sizeof data);
      std::memcpy(&value, &data, sizeof value);
      return apkreader::FormatFloat(value);
    }
    // Example: data 0x1001 has mantissa 4096 at radix 0, so it is 16 with unit index 1, giving
    // "16dip". A unit index past the table gives the bare number.
    case 0x05: {
      const std::uint32_t unit = data & 0xF;
      std::string text = apkreader::FormatFloat(apkreader::ComplexToFloat(data));
      return unit < std::size(kDimensionUnits) ? text + kDimensionUnits[unit] : text;
    }
    // Scaled by 100, so 0.5 with unit index 0 gives "50%".
    case 0x06: {
      const std::uint32_t unit = data & 0xF;
      std::string text = apkreader::FormatFloat(apkreader::ComplexToFloat(data) * 100.0f);
      return unit < std::size(kFractionUnits) ? text + kFractionUnits[unit] : text;
    }
    case 0x10:
      return std::to_string(data);
    case 0x11:
      return "0x" + Hex(data);
    case 0x12:
      return data != 0 ? "true" : "false";
    // Any other type is shown raw, e.g. type 1 with data 2130903040 gives "type1/2130903040".
    default:
      return "type" + std::to_string(type) + "/" + std::to_string(data);
  }
}

// Single-use parser. data_ must live as long as the object, because PoolString entries point into
// it and are decoded lazily. The caller's tree is the bottom stack entry, and EndElement never
// pops it.
class Parser {
 public:
  Parser(std::vector<std::uint8_t> data, ptree& tree) : data_(std::move(data)) {
    stack_.push_back({&tree, {}});
  }

  void Run() {
    if (data_.size() < 8 || ByteReader::Load16(data_.data()) != kXmlFile)
      throw axml_parser_not_an_axml_file();
    const std::uint32_t total = ByteReader::Load32(data_.data() + 4);
    std::size_t pos = 8;
    // total comes from the file header and is not checked against the data size; a chunk that
    // starts at the data's end fails on its first header read.
    while (pos < total) {
      ByteReader header(data_.data() + pos, data_.data() + data_.size());
      const std::uint16_t type = header.U16();
      header.U16();  // header size: the fields follow the 8-byte chunk header
      // Read as signed, so a size of 2^31 or more is negative and fails size >= 8.
      const auto size = static_cast<std::int32_t>(header.U32());
      const bool size_ok = size >= 8 && static_cast<std::size_t>(size) <= data_.size() - pos;
      const std::uint8_t* chunk_end = data_.data() + (size_ok ? pos + size : data_.size());
      // The chunk is read before its size is judged, so its own faults are reported first;
      // reads stay inside the chunk, or inside the data when the size is unusable.
      ByteReader chunk(data_.data() + pos, chunk_end);
      chunk.Skip(8);
      HandleChunk(type, chunk);
      if (!size_ok) throw std::runtime_error("invalid offset");
      pos += static_cast<std::size_t>(size);
    }
  }

 private:
  struct Declaration {
    std::uint32_t uri;
    std::uint32_t prefix;
  };
  // declarations holds the namespaces declared while this element was innermost. They become xmlns
  // attributes of each child started later.
  struct OpenElement {
    ptree* node;
    std::vector<Declaration> declarations;
  };
  // A pool string: UTF-8 bytes (empty, or up to the next NUL), or UTF-16 units.
  static constexpr std::size_t kToNul = static_cast<std::size_t>(-1);
  struct PoolString {
    const std::uint8_t* begin;
    std::size_t length;  // bytes (UTF-8, kToNul: up to the next NUL) or units (UTF-16)
    bool utf16;
  };

  void HandleChunk(std::uint16_t type, ByteReader& chunk) {
    switch (type) {
      case kStringPool:
        return ReadStringPool(chunk);
      case kStartNamespace:
        return StartNamespace(chunk);
      case kEndNamespace:
        return EndNamespace(chunk);
      case kStartElement:
        return StartElement(chunk);
      case kEndElement:
        return EndElement(chunk);
      case kText:
        return Text(chunk);
      case kResourceMap:
        return ReadResourceMap(chunk);
      default:
        throw axml_parser_error("unknown chunk type 0x" + Hex(type));
    }
  }

  void ReadStringPool(ByteReader& chunk) {
    const std::uint32_t count = chunk.U32();
    const std::uint32_t style_count = chunk.U32();
    const std::uint32_t flags = chunk.U32();
    const std::uint32_t strings_start = chunk.U32();
    chunk.U32();  // styles start
    if (style_count != 0) throw axml_parser_error("styles are not supported");
    // Checked before 4 * count is computed, so a huge count cannot overflow or over-read.
    if (count > chunk.remaining() / 4) throw std::runtime_error("invalid offset");
    const std::uint8_t* offsets = chunk.Take(4 * static_cast<std::size_t>(count));
    // Offsets count from the pool chunk's own start.
    const std::uint8_t* pool = chunk.begin();
    const std::uint8_t* pool_end = chunk.end();
    const bool utf8 = (flags & kUtf8Flag) != 0;
    // A UTF-8 string runs to the next NUL, so it needs one at or after its start.
    const std::uint8_t* last_nul = nullptr;
    // memrchr gives the last NUL in the whole chunk, or null when the chunk has none.
    if (utf8) {
      const void* found = memrchr(pool, 0, static_cast<std::size_t>(pool_end - pool));
      last_nul = static_cast<const std::uint8_t*>(found);
    }
    // Charged before reserve, so a count that is too large throws before anything is allocated.
    Charge(std::size_t{count} * (sizeof(PoolString) + sizeof(std::optional<std::string>)));
    // A later pool replaces the earlier one, and indexes read after it resolve against the new
    // pool.
    strings_.clear();
    decoded_.clear();
    strings_.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      // Computed in 64 bits, so strings_start plus an offset cannot wrap around. An offset equal
      // to the chunk size passes here, and reading the string then throws.
      const std::uint64_t at = std::uint64_t{strings_start} + ByteReader::Load32(offsets + 4 * i);
      if (at > static_cast<std::uint64_t>(pool_end - pool)) throw std::runtime_error("invalid offset");
      ByteReader text(pool + at, pool_end);
      strings_.push_back(utf8 ? Utf8String(text, last_nul) : Utf16String(text));
    }
    decoded_.resize(count);
  }

  static std::size_t LengthField8(ByteReader& text) {
    const std::uint8_t first = text.U8();
    // Example: bytes 0x81 0x05 give (1 << 8) | 5 = 261; a single byte below 0x80 is the length
    // itself.
    return (first & 0x80) ? (static_cast<std::size_t>(first & 0x7F) << 8) | text.U8() : first;
  }

  // Of the byte length, only whether it is zero is used. A nonzero string runs to the next NUL,
  // and last_nul at or after its start keeps the later strlen inside the data.
  static PoolString Utf8String(ByteReader& text, const std::uint8_t* last_nul) {
    LengthField8(text);  // length in UTF-16 units
    const std::size_t byte_length = LengthField8(text);
    if (byte_length == 0) return {text.position(), 0, false};
    if (last_nul == nullptr || text.position() > last_nul) throw std::runtime_error("invalid string");
    return {text.position(), kToNul, false};
  }

  static PoolString Utf16String(ByteReader& text) {
    const std::uint16_t first = text.U16();
    const std::size_t length =
        (first & 0x8000) ? (static_cast<std::size_t>(first & 0x7FFF) << 16) | text.U16() : first;
    // Ensures all units lie inside the chunk, so the lazy decode cannot read past it.
    if (length > text.remaining() / 2) throw std::runtime_error("invalid string");
    return {text.position(), length, true};
  }

  // Strings are decoded on first use: a pool may point many offsets into one long text.
  const std::string& String(std::uint32_t index) {
    if (index >= strings_.size()) throw std::runtime_error("invalid string");
    std::optional<std::string>& cached = decoded_[index];
    // The cost is charged before decoding, using an upper bound for UTF-16, so a string too large
    // for the budget is never built.
    if (!cached) {
      const PoolString& s = strings_[index];
      if (s.utf16) {
        Charge(TextCost(3 * s.length));  // at most 3 UTF-8 bytes per unit
        cached = apkreader::Utf16UnitsToUtf8(s.begin, s.length);
      } else {
        const std::size_t length =
            s.length == kToNul ? std::strlen(reinterpret_cast<const char*>(s.begin)) : s.length;
        Charge(TextCost(length));
        cached = apkreader::PoolUtf8ToUtf8(s.begin, length);
      }
    }
    return *cached;
  }

  void Charge(std::size_t cost) {
    if (cost > budget_) throw axml_parser_error("document too large");
    budget_ -= cost;
  }

  // Texts shorter than 16 bytes are free, since they fit in place. Example: 20 bytes cost 20 + 32
  // = 52.
  static std::size_t TextCost(std::size_t length) { return length < 16 ? 0 : length + kStringBlockCost; }

  // The key, value and node are all charged before the child is appended.
  ptree& AddChild(ptree& parent, const std::string& key, const std::string& value) {
    Charge(kTreeNodeCost + TextCost(key.size()) + TextCost(value.size()));
    return parent.push_back(ptree::value_type(key, ptree(value)))->second;
  }

  void StartNamespace(ByteReader& chunk) {
    chunk.U32();  // line
    chunk.U32();  // comment
    const std::uint32_t prefix = chunk.U32();
    const std::uint32_t uri = chunk.U32();
    // Also pushed onto the uri's prefix stack, so PrefixFor sees the newest prefix while the
    // declaration is in scope.
    stack_.back().declarations.push_back({uri, prefix});
    prefixes_by_uri_[uri].push_back(prefix);
  }

  // Drops the innermost open element's most recent declaration, whatever prefix and uri the chunk
  // names.
  void EndNamespace(ByteReader& chunk) {
    chunk.Skip(16);  // line, comment, prefix, uri
    std::vector<Declaration>& declarations = stack_.back().declarations;
    if (declarations.empty()) throw axml_parser_error("end of a namespace that was not started");
    ForgetDeclaration(declarations.back());
    declarations.pop_back();
  }

  // Each declaration pushed an entry for its uri, so one is there to pop. An emptied entry is
  // erased so PrefixFor stops finding the uri.
  void ForgetDeclaration(const Declaration& declaration) {
    std::vector<std::uint32_t>& prefixes = prefixes_by_uri_[declaration.uri];
    prefixes.pop_back();
    if (prefixes.empty()) prefixes_by_uri_.erase(declaration.uri);
  }

  void StartElement(ByteReader& chunk) {
    chunk.U32();  // line
    chunk.U32();  // comment
    chunk.U32();  // namespace
    const std::uint32_t name = chunk.U32();
    chunk.U16();  // attribute start
    chunk.U16();  // attribute size
    const std::uint16_t attribute_count = chunk.U16();
    chunk.Skip(6);  // id, class and style indexes
    // Ensures every attribute record lies in the chunk before any is read.
    if (attribute_count > chunk.remaining() / kAttributeSize) throw std::runtime_error("invalid offset");
    // stack_ holds the root plus the open elements, so at most kMaxElementDepth elements can be
    // nested.
    if (stack_.size() > static_cast<std::size_t>(kMaxElementDepth))
      throw axml_parser_error("elements nested too deeply");

    // This reference into stack_ is invalidated by the push below, so all its uses must stay
    // before that push.
    OpenElement& parent = stack_.back();
    ptree& node = AddChild(*parent.node, String(name), std::string());
    // Created on the first attribute only, so an element with no attributes or declarations gets
    // no "<xmlattr>" child.
    ptree* attributes = nullptr;
    const auto add_attribute = [&](const std::string& key, const std::string& value) {
      if (attributes == nullptr) attributes = &AddChild(node, "<xmlattr>", std::string());
      AddChild(*attributes, key, value);
    };
    for (const Declaration& declaration : parent.declarations) {
      const std::string key =
          declaration.prefix == kNone ? "xmlns" : "xmlns:" + String(declaration.prefix);
      add_attribute(key, String(declaration.uri));
    }
    stack_.push_back({&node, {}});

    for (std::uint16_t i = 0; i < attribute_count; ++i) {
      const std::uint32_t ns = chunk.U32();
      const std::uint32_t attr_name = chunk.U32();
      const std::uint32_t raw_value = chunk.U32();
      chunk.U16();  // value size
      chunk.U8();   // reserved
      const std::uint8_t data_type = chunk.U8();
      const std::uint32_t data = chunk.U32();
      std::string key = PrefixFor(ns) + AttributeName(attr_name);
      // A raw string wins; otherwise the typed value is rendered as text.
      add_attribute(key, raw_value != kNone ? String(raw_value) : RenderTypedValue(data_type, data));
    }
  }

  // "prefix:" of the innermost declaration of the namespace uri, or nothing.
  std::string PrefixFor(std::uint32_t uri) {
    if (uri == kNone) return std::string();
    const auto found = prefixes_by_uri_.find(uri);
    // An empty result covers no namespace, a uri with no declaration in scope, and a default
    // namespace (innermost prefix kNone).
    if (found == prefixes_by_uri_.end() || found->second.back() == kNone) return std::string();
    return String(found->second.back()) + ":";
  }

  std::string AttributeName(std::uint32_t index) {
    const std::string& name = String(index);
    // An empty name string falls back to the resource map entry at the same index.
    if (!name.empty()) return name;
    if (index >= resource_ids_.size()) throw axml_parser_error("undefined attr name");
    // Only the low 16 bits select the framework name, e.g. 0x01010003 gives index 3.
    const std::uint32_t entry = resource_ids_[index] & 0xFFFF;
    if (entry >= kFrameworkAttrCount) throw axml_parser_error("invalid resource id");
    return kFrameworkAttrNames[entry];
  }

  void EndElement(ByteReader& chunk) {
    chunk.Skip(16);  // line, comment, namespace, name
    // Only the root entry is left, so there is no element to end.
    if (stack_.size() == 1) throw axml_parser_error("end of an element that was not started");
    // Forgotten newest first, so each uri's prefix stack pops in the order it was pushed.
    // Declarations never closed by EndNamespace end here too.
    for (auto it = stack_.back().declarations.rbegin(); it != stack_.back().declarations.rend(); ++it)
      ForgetDeclaration(*it);
    stack_.pop_back();
  }

  void Text(ByteReader& chunk) {
    chunk.U32();  // line
    chunk.U32();  // comment
    const std::uint32_t text = chunk.U32();
    chunk.Skip(8);  // typed value
    // Added to the innermost open element, or to the caller's tree when none is open.
    AddChild(*stack_.back().node, "<xmltext>", String(text));
  }

  void ReadResourceMap(ByteReader& chunk) {
    // The chunk's bytes are charged, matching the storage of its 32-bit ids; trailing bytes fewer
    // than four are ignored.
    Charge(chunk.remaining());
    resource_ids_.clear();
    resource_ids_.reserve(chunk.remaining() / 4);
    while (chunk.remaining() >= 4) resource_ids_.push_back(chunk.U32());
  }

  const std::vector<std::uint8_t> data_;
  // Shared by all Charge calls; once it is spent, the next one throws "document too large".
  std::size_t budget_ = kMaxTreeCost;
  std::vector<PoolString> strings_;
  // One slot per pool string; empty until String decodes it.
  std::vector<std::optional<std::string>> decoded_;
  std::vector<std::uint32_t> resource_ids_;
  std::vector<OpenElement> stack_;
  // Prefixes in scope per namespace uri, innermost last.
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> prefixes_by_uri_;
};

}  // namespace

// The whole stream is read into memory before parsing starts.
void parse_binary_xml(std::istream& input, ptree& tree) {
  std::vector<std::uint8_t> data{std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
  Parser(std::move(data), tree).Run();
}

}  // namespace jitana
