/*
 * Reads and rewrites single key=value entries of ini files, keeping their encoding and every
 * untouched byte. The file is read whole, and DecodeIni turns it into UTF-8 text while remembering
 * its encoding. SplitLines cuts that text into views of each line together with its own line end,
 * and Find walks those lines once to locate the first matching section, its extent and the first
 * matching key. ReadIniString only cuts the found value or the default to length. WriteIniString
 * rebuilds the text, changing or inserting only the entry, then EncodeIni restores the original
 * encoding before the file is replaced.
 */
#include "common/settings/ini_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text/utf8.h"
#include "platform/read_file.h"
#include "platform/temp_file.h"
#include "platform/unique_fd.h"

namespace {

// Remembered from the input so the written file keeps the same byte-order mark and unit width.
enum class Encoding { kUtf8, kUtf8Bom, kUtf16Le, kUtf16Be };

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kBlanks = " \t";

// The file's text as UTF-8, without its byte-order mark.
struct IniText {
  Encoding encoding = Encoding::kUtf8;
  std::string text;
};

// One line of the file: its content and the line end that followed it ("" at the end).
struct Line {
  // Both views point into IniText::text, so a Line is valid only while that text stays unchanged.
  std::string_view content;
  std::string_view end;
};

// A missing file is told apart from other failures, so the writer can create it but will not
// overwrite a file it could not read.
enum class LoadResult { kLoaded, kMissing, kFailed };

LoadResult ReadWholeFile(const std::string& path, std::string& bytes, mode_t& mode) {
  platform::FileContent file = platform::ReadRegularFile(path, std::numeric_limits<std::uint64_t>::max());
  if (!file) return file.error == ENOENT ? LoadResult::kMissing : LoadResult::kFailed;
  bytes = std::move(file.bytes);
  mode = file.mode;
  return LoadResult::kLoaded;
}

std::u16string Utf16Units(std::string_view bytes, bool little_endian) {
  std::u16string units(bytes.size() / 2, u'\0');
  for (std::size_t k = 0; k < units.size(); ++k) {
    const auto first = static_cast<unsigned char>(bytes[2 * k]);
    const auto second = static_cast<unsigned char>(bytes[2 * k + 1]);
    // Little-endian bytes 0x41 0x00 give the unit 0x0041; big-endian reads the same pair as
    // 0x4100.
    units[k] = static_cast<char16_t>(little_endian ? (second << 8 | first) : (first << 8 | second));
  }
  return units;
}

IniText DecodeIni(std::string bytes) {
  IniText ini;
  // Only a byte-order mark identifies UTF-16; text without one is taken as UTF-8.
  if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') {
    ini.encoding = Encoding::kUtf16Le;
    ini.text = Utf16ToUtf8(Utf16Units(std::string_view(bytes).substr(2), true));
  } else if (bytes.size() >= 2 && bytes[0] == '\xFE' && bytes[1] == '\xFF') {
    ini.encoding = Encoding::kUtf16Be;
    ini.text = Utf16ToUtf8(Utf16Units(std::string_view(bytes).substr(2), false));
  } else if (std::string_view(bytes).starts_with(kUtf8Bom)) {
    ini.encoding = Encoding::kUtf8Bom;
    ini.text = bytes.substr(kUtf8Bom.size());
  } else {
    ini.text = std::move(bytes);
  }
  return ini;
}

std::string EncodeIni(const IniText& ini) {
  if (ini.encoding == Encoding::kUtf8) return ini.text;
  if (ini.encoding == Encoding::kUtf8Bom) return std::string(kUtf8Bom) + ini.text;
  const bool little_endian = ini.encoding == Encoding::kUtf16Le;
  std::string bytes = little_endian ? "\xFF\xFE" : "\xFE\xFF";
  for (const char16_t unit : Utf8ToUtf16(ini.text)) {
    const char high = static_cast<char>(unit >> 8);
    const char low = static_cast<char>(unit & 0xFF);
    // Unit 0x00E9 is written as E9 00 in little-endian and as 00 E9 in big-endian.
    bytes += little_endian ? low : high;
    bytes += little_endian ? high : low;
  }
  return bytes;
}

std::vector<Line> SplitLines(std::string_view text) {
  std::vector<Line> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t newline = text.find('\n', start);
    if (newline == std::string_view::npos) {
      lines.push_back({text.substr(start), {}});
      break;
    }
    std::size_t content_end = newline;
    // "a\r\nb" gives {"a", "\r\n"} and {"b", ""}. A "\r" not followed by "\n" stays in the
    // content, and a final "\n" adds no empty line.
    if (content_end > start && text[content_end - 1] == '\r') --content_end;
    lines.push_back({text.substr(start, content_end - start), text.substr(content_end, newline + 1 - content_end)});
    start = newline + 1;
  }
  return lines;
}

std::string_view Trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// "[name]" gives true and the trimmed name.
bool ParseSection(std::string_view content, std::string_view& name) {
  const std::string_view line = Trim(content);
  if (!line.starts_with('[')) return false;
  // The last "]" closes the name, so "[a]b]" names "a]b".
  const std::size_t close = line.rfind(']');
  if (close == std::string_view::npos) return false;
  name = Trim(line.substr(1, close - 1));
  return true;
}

// "key=value" gives true with the trimmed key and the trimmed, unquoted value.
bool ParseEntry(std::string_view content, std::string_view& key, std::string_view& value) {
  // The first "=" splits the line, so "a=b=c" gives key "a" and value "b=c".
  const std::size_t equals = content.find('=');
  if (equals == std::string_view::npos) return false;
  key = Trim(content.substr(0, equals));
  if (key.empty()) return false;
  value = Trim(content.substr(equals + 1));
  // Only a matching pair of quotes is removed: "\"x\"" gives x, while "\"x'" and a lone "\"" stay
  // as they are.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  return true;
}

struct Lookup {
  std::size_t section = std::string_view::npos;  // index of the section's header line
  std::size_t section_end = 0;                   // index past the section's last line
  std::size_t entry = std::string_view::npos;    // index of the key's line
  std::string_view value;
};

Lookup Find(const std::vector<Line>& lines, std::string_view section, std::string_view key) {
  Lookup found;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    std::string_view name;
    if (ParseSection(lines[k].content, name)) {
      // The next header after the matching one ends the search, so later sections with the same
      // name are ignored.
      if (found.section != std::string_view::npos) break;
      if (EqualsIgnoreAsciiCase(name, section)) found.section = k;
      continue;
    }
    if (found.section == std::string_view::npos) continue;
    // Every line after the header extends the section, blank lines and comments included.
    // section_end therefore ends just before the next header or at the end of the file.
    found.section_end = k + 1;
    std::string_view entry_key;
    std::string_view value;
    if (found.entry == std::string_view::npos && ParseEntry(lines[k].content, entry_key, value) &&
        EqualsIgnoreAsciiCase(entry_key, key)) {
      found.entry = k;
      found.value = value;
    }
  }
  // A header that is the file's last line gets an empty section ending right after it.
  if (found.section != std::string_view::npos && found.section_end == 0) found.section_end = found.section + 1;
  return found;
}

bool HasLineBreakOrNul(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// A value the reader would change (surrounding blanks or quotes) is written inside quotes.
std::string QuoteWhenNeeded(const std::string& value) {
  if (value.empty()) return value;
  const bool blank_edge = kBlanks.find(value.front()) != std::string_view::npos ||
                          kBlanks.find(value.back()) != std::string_view::npos;
  const bool quoted = value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front();
  // The quotes make the reader return the value unchanged: " x" is written as "\" x\"", and "'a'"
  // as "\"'a'\"", which the reader strips back to "'a'".
  return (blank_edge || quoted) ? "\"" + value + "\"" : value;
}

// Writes `bytes` to a new file beside `path` (the programs' own temporary name) and renames
// it over `path`.
bool ReplaceFile(const std::string& path, std::string_view bytes, bool keep_mode, mode_t mode) {
  platform::ReplaceOptions options;
  // The old permission bits are reused only when the file existed.
  if (keep_mode) options.mode = mode;
  return platform::ReplaceFileAtomically(path, options, [&](int fd) { return platform::WriteAll(fd, bytes); });
}

}  // namespace

std::string ReadIniString(const std::string& path, const std::string& section, const std::string& key,
                          const std::string& default_value, std::size_t buffer_chars) {
  if (buffer_chars == 0) return {};
  // One slot goes to the terminator, so buffer_chars 32 allows 31 UTF-16 units.
  const std::size_t max_units = buffer_chars == kIniNoLimit ? kIniNoLimit : buffer_chars - 1;
  std::string bytes;
  mode_t mode = 0;
  if (ReadWholeFile(path, bytes, mode) != LoadResult::kLoaded) return CutToUtf16Units(default_value, max_units);
  const IniText ini = DecodeIni(std::move(bytes));
  const Lookup found = Find(SplitLines(ini.text), section, key);
  if (found.entry == std::string_view::npos) return CutToUtf16Units(default_value, max_units);
  return CutToUtf16Units(found.value, max_units);
}

bool WriteIniString(const std::string& path, const std::string& section, const std::string& key,
                    const std::string& value) {
  if (section.empty() || key.empty() || HasLineBreakOrNul(section) || HasLineBreakOrNul(key) ||
      HasLineBreakOrNul(value))
    return false;
  std::string bytes;
  mode_t mode = 0;
  const LoadResult load = ReadWholeFile(path, bytes, mode);
  // An existing file that could not be read is not replaced, because that would drop everything
  // except the new entry.
  if (load == LoadResult::kFailed) return false;
  IniText ini = DecodeIni(std::move(bytes));
  const std::vector<Line> lines = SplitLines(ini.text);
  const Lookup found = Find(lines, section, key);

  // The first line end found in the file is reused for new lines, so a "\r\n" file stays "\r\n". A
  // file without any line end gets "\n".
  std::string_view line_end = "\n";
  for (const Line& line : lines) {
    if (!line.end.empty()) {
      line_end = line.end;
      break;
    }
  }
  const std::string entry = key + "=" + QuoteWhenNeeded(value);

  // Rebuild the text line by line; only the key's line changes, or new lines appear.
  std::string out;
  out.reserve(ini.text.size() + entry.size() + section.size() + 8);
  const auto append_line = [&](std::string_view content, std::string_view end) {
    out.append(content);
    out.append(end);
  };
  // Lines without a line end (the file's last) get one when something follows them.
  const auto ensure_line_end = [&] {
    if (!out.empty() && out.back() != '\n') out.append(line_end);
  };

  std::size_t insert_at = std::string_view::npos;  // new entry goes before this line index
  if (found.section != std::string_view::npos && found.entry == std::string_view::npos) {
    // The entry goes after the section's last non-blank line, so blank lines before the next
    // header stay below it. With "[misc]", "a=1", "", "[x]", insert_at becomes 2.
    insert_at = found.section + 1;
    for (std::size_t k = found.section + 1; k < found.section_end; ++k) {
      if (!Trim(lines[k].content).empty()) insert_at = k + 1;
    }
  }
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (k == insert_at) {
      ensure_line_end();
      append_line(entry, line_end);
    }
    if (k == found.entry) {
      append_line(entry, lines[k].end);
    } else {
      append_line(lines[k].content, lines[k].end);
    }
  }
  // insert_at equals the line count when the section's last non-blank line ends the file, and the
  // loop above never reaches that index.
  if (insert_at == lines.size()) {
    ensure_line_end();
    append_line(entry, line_end);
  }
  // A missing section is appended at the end of the file, together with its entry.
  if (found.section == std::string_view::npos) {
    ensure_line_end();
    append_line("[" + section + "]", line_end);
    append_line(entry, line_end);
  }
  // lines still views the old text, so that text is replaced only after the rebuild is done.
  ini.text = std::move(out);
  return ReplaceFile(path, EncodeIni(ini), load == LoadResult::kLoaded, mode);
}
