#include "Orvane/store/base64_file.h"

#include <algorithm>
#include <climits>
#include <string_view>
#include <utility>

#include "Orvane/store/whole_file.h"
#include "common/text/textcodec.h"

namespace {

bool IsBase64Letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Letters of the alphabet, then at most two "=" of padding.
bool IsWellFormedBase64(std::string_view text) {
  const std::size_t letters = text.find('=');
  if (letters == std::string_view::npos) return std::all_of(text.begin(), text.end(), IsBase64Letter);
  const std::string_view padding = text.substr(letters);
  return padding.size() <= 2 && padding.find_first_not_of('=') == std::string_view::npos &&
         std::all_of(text.begin(), text.begin() + letters, IsBase64Letter);
}

}  // namespace

bool SaveBase64ToFile(const std::string& path, std::string& text) {
  std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
  if (text.size() > static_cast<std::size_t>(INT_MAX) || !IsWellFormedBase64(text)) return false;
  const auto* encoded = reinterpret_cast<const unsigned char*>(text.data());
  const int length = static_cast<int>(text.size());
  const int count = Base64Decode(encoded, length, nullptr, 0);
  if (count < 1) return false;
  std::string bytes(static_cast<std::size_t>(count), '\0');
  int written = 0;
  Base64Decode(encoded, length, reinterpret_cast<unsigned char*>(bytes.data()), count, &written);
  if (written != count) return false;

  return WriteWholeFile(path, bytes);
}

bool ReadFileAsBase64(const std::string& path, std::string& text) {
  std::string bytes;
  if (!ReadWholeFile(path, bytes) || bytes.empty()) return false;

  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const int length = static_cast<int>(bytes.size());
  const int encoded_length = Base64Encode(data, length, nullptr, 0);
  if (encoded_length < 0) return false;  // the text would not fit an int
  std::string encoded(static_cast<std::size_t>(encoded_length), '\0');
  Base64Encode(data, length, reinterpret_cast<unsigned char*>(encoded.data()), encoded_length);
  text = std::move(encoded);
  return true;
}
