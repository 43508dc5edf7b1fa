/*
 * Reads single entries from a zip archive held in memory, and parses language files into a map
 * from key to text. ReadEntry opens the archive again on every call, finds the entry, and checks
 * its uncompressed size against the limit before reading any of it. Every failure along the way
 * gives an empty optional. LanguageFile's constructor walks the text one line at a time: it trims
 * each line, skips comments and lines without a key, and unescapes the value before storing it.
 */
#include "toolkit/resources/resource_zip.h"

#include "common/xUnzip/zip_reader.h"

namespace ui {
namespace {

constexpr int kCaseInsensitive = 2;  // unzLocateFile's ASCII case-insensitive comparison

std::string_view Trim(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  const std::size_t end = text.find_last_not_of(" \t");
  // A non-blank character exists here, so end is at least start. For example, "  ab " gives start
  // 2 and end 3, which yields substr(2, 2).
  return text.substr(start, end - start + 1);
}

std::string Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only \r and \n are escapes. A trailing lone backslash, or one before any other character, is
    // copied as it stands.
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'r' || text[i + 1] == 'n')) {
      out += text[++i] == 'r' ? '\r' : '\n';
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> ResourceZip::ReadEntry(const std::string& name, std::size_t max_size) const {
  const xUnzip::ZipReader archive(data_, size_);
  unz_file_info64 info{};
  std::string body;
  // The size comes from the entry's header, so an entry larger than max_size is refused before
  // anything is decompressed.
  if (!archive.get() || unzLocateFile(archive.get(), name.c_str(), kCaseInsensitive) != UNZ_OK ||
      unzGetCurrentFileInfo64(archive.get(), &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK ||
      info.uncompressed_size > max_size || !xUnzip::ReadCurrentEntry(archive.get(), info.uncompressed_size, body)) {
    return std::nullopt;
  }
  return body;
}

LanguageFile::LanguageFile(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // When no newline is left, the rest of the text is the last line and the loop ends after it.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = Trim(line);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = Trim(line.substr(0, equals));
    if (key.empty()) continue;
    texts_[std::string(key)] = Unescape(Trim(line.substr(equals + 1)));
  }
}

std::string LanguageFile::GetText(const std::string& key) const {
  const auto it = texts_.find(key);
  return it == texts_.end() ? std::string() : it->second;
}

}  // namespace ui
