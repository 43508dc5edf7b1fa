#include "Orvane/store/template_images.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Orvane/store/base64_file.h"
#include "Orvane/store/local_data_files.h"
#include "common/text/json_text.h"
#include "platform/read_file.h"

namespace {

using nlohmann::json;

constexpr std::string_view kBase64Marker = ";base64,";
constexpr std::size_t kMaxTypeLength = 32;
// As the store's other whole-file reads: below 2 GiB.
constexpr std::uint64_t kMaxTaskFile = INT_MAX - 1;
// Writing a document back recurses once per level; deeper files are left alone.
constexpr int kMaxDepth = 512;

struct TooDeep {};
struct Stopped {};

// The type of the first "image/<type>;base64" in text (the first group of the regular
// expression "image/([^;]+);base64"), found in one pass. The type holds no ";", so every
// "image/" before the next ";" ends at that same ";": when it is not ";base64" the search
// goes on after it.
std::optional<std::string_view> FindImageType(std::string_view text) {
  constexpr std::string_view kPrefix = "image/";
  std::size_t from = 0;
  for (;;) {
    const std::size_t start = text.find(kPrefix, from);
    if (start == std::string_view::npos) return std::nullopt;
    const std::size_t type_start = start + kPrefix.size();
    const std::size_t end = text.find(';', type_start);
    if (end == std::string_view::npos) return std::nullopt;
    if (end > type_start && text.substr(end).starts_with(";base64")) return text.substr(type_start, end - type_start);
    from = end + 1;
  }
}

// A type that can be part of a file name: letters, digits and ".+-" as MIME subtypes use.
bool IsPlainSubtype(std::string_view type) {
  if (type.empty() || type.size() > kMaxTypeLength) return false;
  for (const char c : type) {
    const bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter_or_digit && c != '.' && c != '+' && c != '-') return false;
  }
  return true;
}

// Image numbers of one conversion: 1, 2, 3... without the numbers that names of the
// folder already start with ("<number>."), so an earlier conversion's files survive.
class ImageNumbers {
 public:
  explicit ImageNumbers(const std::string& folder) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      if (const std::optional<int> number = LeadingNumber(it->path().filename().string())) taken_.insert(*number);
    }
  }

  // The lowest number not taken yet; it stays free until Take.
  int Next() {
    while (taken_.contains(next_)) ++next_;
    return next_;
  }
  void Take(int number) { taken_.insert(number); }

 private:
  // The number of a name written as "%d.%s".
  static std::optional<int> LeadingNumber(const std::string& name) {
    int number = 0;
    const char* end = name.data() + name.size();
    const auto [stop, error] = std::from_chars(name.data(), end, number);
    const bool canonical = stop != name.data() && (name[0] != '0' || stop == name.data() + 1);
    if (error != std::errc() || !canonical || stop == end || *stop != '.') return std::nullopt;
    return number;
  }

  std::set<int> taken_;
  int next_ = 1;
};

// One conversion's state: where images go, their numbers, what was written, and the stop.
struct Conversion {
  const std::string& image_folder;
  ImageNumbers numbers;
  std::stop_token stop;
  std::vector<std::string> written;

  bool stopped() const { return stop.stop_requested(); }
  // A stopped conversion leaves no image behind.
  void RemoveWritten() const {
    for (const std::string& path : written) unlink(path.c_str());
  }
};

// Writes the image of one data URI member and names it in the member; a member whose
// image cannot be written completely keeps its data URI.
void ConvertDataUri(json& member, Conversion& conversion) {
  const std::string& image_folder = conversion.image_folder;
  ImageNumbers& numbers = conversion.numbers;
  const std::string& text = member.get_ref<const std::string&>();
  const std::size_t marker = text.size() >= 8 ? text.find(kBase64Marker) : std::string::npos;
  if (marker == std::string::npos) return;
  const std::optional<std::string_view> type = FindImageType(text);
  if (!type || !IsPlainSubtype(*type)) return;

  const int number = numbers.Next();
  const std::string name = std::to_string(number) + "." + std::string(*type);
  const std::string path = image_folder + name;
  std::string base64 = text.substr(marker + kBase64Marker.size());
  if (!SaveBase64ToFile(path, base64)) {
    unlink(path.c_str());  // the number was free, so whatever is there is our partial write
    return;
  }
  numbers.Take(number);
  conversion.written.push_back(path);
  member = name;
}

// Converts the data URI under `key` of the first objects that have that key, visiting
// members in ascending name order and arrays in order; below such an object nothing more
// is visited. Nothing more once the conversion is stopped.
void ExtractDataUriImages(json& value, const std::string& key, Conversion& conversion) {
  if (conversion.stopped()) return;
  if (value.is_object()) {
    const auto member = value.find(key);
    if (member != value.end()) {
      if (member->is_string()) ConvertDataUri(*member, conversion);
      return;
    }
    for (json& child : value) ExtractDataUriImages(child, key, conversion);
  } else if (value.is_array()) {
    for (json& element : value) ExtractDataUriImages(element, key, conversion);
  }
}

// A task file the user may not write is left as it is, images and all: one without any
// write bit (read-only even for root, as `chmod a-w` means it) or one the system refuses
// to let this process write (owner, group, ACLs, a read-only mount).
bool IsWritableByUser(const std::string& path, mode_t mode) {
  return (mode & 0222) != 0 && faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

// The file a path names, links resolved, so the rewrite replaces the file and not a link.
std::string ResolvedPath(const std::string& path) {
  const std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
  return resolved ? std::string(resolved.get()) : std::string();
}

}  // namespace

bool ConvertTemplateFile(const std::string& json_path, const std::string& image_folder, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  const std::string path = ResolvedPath(json_path);
  if (path.empty()) return false;
  // A large file takes seconds to come into memory: a stop ends the read between blocks.
  const platform::FileContent file = platform::ReadRegularFile(path, kMaxTaskFile, stop);
  if (!file || !IsWritableByUser(path, file.mode) || stop.stop_requested()) return false;

  json document;
  try {
    // Read as a C string: a NUL byte ends the document. A large file takes seconds to
    // parse: a stop ends the parse at its next value.
    document = json::parse(file.bytes.c_str(), [&stop](int depth, json::parse_event_t, json&) {
      if (depth > kMaxDepth) throw TooDeep{};
      if (stop.stop_requested()) throw Stopped{};
      return true;
    });
  } catch (...) {
    return false;
  }

  Conversion conversion{image_folder, ImageNumbers(image_folder), std::move(stop), {}};
  ExtractDataUriImages(document, "templateImg", conversion);
  ExtractDataUriImages(document, "templateBase64", conversion);
  const std::string text = conversion.stopped() ? std::string() : DumpJsonText(document);
  // The last check before the rewrite: a stop after it lets the rename land.
  if (conversion.stopped()) {
    conversion.RemoveWritten();
    return false;
  }
  return ReplaceFileContent(path, text, file.mode);
}
