#pragma once
// The program's embedded resources: a zip archive linked into the executable and read
// from memory, and the language files inside it.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ui {

// Reads entries of a zip archive held in memory. The bytes are not copied: they must
// outlive the object (the embedded archive lives as long as the process).
class ResourceZip {
 public:
  ResourceZip(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}

  // The bytes of the entry `name` ("/"-separated, compared without regard to ASCII
  // case); nothing when it is missing, damaged or larger than max_size.
  std::optional<std::string> ReadEntry(const std::string& name, std::size_t max_size = 16u << 20) const;

 private:
  const unsigned char* data_;
  std::size_t size_;
};

// Texts by key from a language file: UTF-8 (a byte-order mark is skipped), one
// "KEY = text" per line (LF or CR LF), blanks around key and text dropped, the pairs
// "\r" and "\n" in a text standing for a carriage return and a line feed. Lines
// without "=" and lines starting with ";" or "#" are ignored; a later line with the
// same key replaces an earlier one.
class LanguageFile {
 public:
  LanguageFile() = default;
  explicit LanguageFile(std::string_view text);

  // The text of `key`; empty when the file has none.
  std::string GetText(const std::string& key) const;
  std::size_t size() const { return texts_.size(); }

 private:
  std::map<std::string, std::string, std::less<>> texts_;
};

}  // namespace ui
