/*
 * Converts between files and Base64 text. Saving strips line ends, accepts only alphabet letters
 * followed by at most two trailing "=", decodes, and writes the bytes whole. Reading loads the
 * whole file and encodes it. Both directions refuse an empty result.
 */
#include "Orvane/store/base64_file.h"

#include <algorithm>
#include <optional>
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
  // The first "=" splits letters from padding: "QUJD==" gives 4 letters and padding "==", while
  // "QU=JD" fails because its padding holds bytes other than "=".
  const std::size_t letters = text.find('=');
  if (letters == std::string_view::npos) return std::all_of(text.begin(), text.end(), IsBase64Letter);
  const std::string_view padding = text.substr(letters);
  return padding.size() <= 2 && padding.find_first_not_of('=') == std::string_view::npos &&
         std::all_of(text.begin(), text.begin() + letters, IsBase64Letter);
}

}  // namespace

bool SaveBase64ToFile(const std::string& path, std::string& text) {
  std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
  if (!IsWellFormedBase64(text)) return false;
  const std::optional<std::string> bytes = Base64DecodeToString(text);
  // Refusing an empty decode means an existing file is never replaced by an empty one.
  if (!bytes || bytes->empty()) return false;
  return WriteWholeFile(path, *bytes);
}

bool ReadFileAsBase64(const std::string& path, std::string& text) {
  std::string bytes;
  if (!ReadWholeFile(path, bytes) || bytes.empty()) return false;

  std::optional<std::string> encoded = Base64EncodeToString(bytes);
  if (!encoded) return false;  // the text would not fit an int
  text = std::move(*encoded);
  return true;
}
