#pragma once
// A small writer of Android binary XML for tests: a string pool (UTF-8 or UTF-16), an
// optional resource map, then namespace, element and text chunks in the order added.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testaxml {

inline constexpr std::uint32_t kNone = 0xFFFFFFFF;
inline constexpr char kAndroidUri[] = "http://schemas.android.com/apk/res/android";

struct Attribute {
  std::string uri;   // empty: no namespace
  std::string name;  // pool string (may be empty, then named through the resource map)
  std::optional<std::string> raw;  // raw value string
  std::uint8_t type = 0x03;
  std::uint32_t data = 0;
  std::optional<std::uint32_t> name_index;  // overrides `name` with a fixed pool index
};

inline Attribute RawAttr(std::string uri, std::string name, std::string value) {
  Attribute a;
  a.uri = std::move(uri), a.name = std::move(name), a.raw = std::move(value);
  return a;
}
inline Attribute TypedAttr(std::string uri, std::string name, std::uint8_t type, std::uint32_t data) {
  Attribute a;
  a.uri = std::move(uri), a.name = std::move(name), a.type = type, a.data = data;
  return a;
}
// An attribute named by the pool string at name_index (resource-mapped when empty).
inline Attribute MappedAttr(std::string uri, std::uint32_t name_index, std::uint8_t type, std::uint32_t data) {
  Attribute a;
  a.uri = std::move(uri), a.name_index = name_index, a.type = type, a.data = data;
  return a;
}

class Writer {
 public:
  explicit Writer(bool utf8 = false) : utf8_(utf8) {}

  // Index of the string in the pool, adding it once.
  std::uint32_t Str(const std::string& text);
  // Adds a pool string even when an equal one exists (for resource-mapped names).
  std::uint32_t AddString(const std::string& text);
  // Adds a string given as raw UTF-16 units (which may hold unpaired surrogates).
  std::uint32_t AddUtf16Units(const std::u16string& units);
  void SetResourceMap(std::vector<std::uint32_t> ids) { resource_ids_ = std::move(ids); }
  void SetStyleCount(std::uint32_t count) { style_count_ = count; }

  void StartNamespace(const std::string& prefix, const std::string& uri);
  void EndNamespace(const std::string& prefix, const std::string& uri);
  void StartElement(const std::string& name, const std::vector<Attribute>& attributes = {});
  void EndElement(const std::string& name);
  void Text(const std::string& text);
  // Appends a chunk with this type and body (after its 8-byte header), size as given or right.
  void RawChunk(std::uint16_t type, const std::string& body, std::optional<std::uint32_t> size = {});

  std::string Build() const;

 private:
  std::string Pool() const;

  bool utf8_;
  std::uint32_t style_count_ = 0;
  std::vector<std::string> strings_;
  std::vector<std::optional<std::u16string>> raw_units_;  // by string index
  std::vector<std::uint32_t> resource_ids_;
  std::string body_;
};

// Little-endian helpers for hand-made inputs.
std::string U16(std::uint16_t value);
std::string U32(std::uint32_t value);

}  // namespace testaxml
