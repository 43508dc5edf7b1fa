#include "toolkit/resources/resource_zip.h"

#include <unzip.h>

#include <algorithm>

namespace ui {
namespace {

// minizip reads the archive through these callbacks from the memory block.
struct MemoryStream {
  const unsigned char* data;
  ZPOS64_T size;
  ZPOS64_T offset = 0;
};

voidpf ZCALLBACK OpenStream(voidpf opaque, const void*, int) { return opaque; }

uLong ZCALLBACK ReadStream(voidpf, voidpf stream, void* buffer, uLong size) {
  auto* s = static_cast<MemoryStream*>(stream);
  if (s->offset >= s->size) return 0;
  const uLong n = static_cast<uLong>(std::min<ZPOS64_T>(size, s->size - s->offset));
  std::copy_n(s->data + s->offset, n, static_cast<unsigned char*>(buffer));
  s->offset += n;
  return n;
}

uLong ZCALLBACK WriteStream(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK TellStream(voidpf, voidpf stream) { return static_cast<MemoryStream*>(stream)->offset; }

long ZCALLBACK SeekStream(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<MemoryStream*>(stream);
  ZPOS64_T base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: base = 0; break;
    case ZLIB_FILEFUNC_SEEK_CUR: base = s->offset; break;
    case ZLIB_FILEFUNC_SEEK_END: base = s->size; break;
    default: return -1;
  }
  if (base + offset > s->size) return -1;
  s->offset = base + offset;
  return 0;
}

int ZCALLBACK CloseStream(voidpf, voidpf) { return 0; }

int ZCALLBACK StreamError(voidpf, voidpf) { return 0; }

constexpr int kCaseInsensitive = 2;  // unzLocateFile's ASCII case-insensitive comparison

std::string_view Trim(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  const std::size_t end = text.find_last_not_of(" \t");
  return text.substr(start, end - start + 1);
}

std::string Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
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
  MemoryStream stream{data_, size_};
  zlib_filefunc64_def functions{};
  functions.zopen64_file = OpenStream;
  functions.zread_file = ReadStream;
  functions.zwrite_file = WriteStream;
  functions.ztell64_file = TellStream;
  functions.zseek64_file = SeekStream;
  functions.zclose_file = CloseStream;
  functions.zerror_file = StreamError;
  functions.opaque = &stream;
  unzFile file = unzOpen2_64("", &functions);
  if (!file) return std::nullopt;

  std::optional<std::string> result;
  unz_file_info64 info{};
  if (unzLocateFile(file, name.c_str(), kCaseInsensitive) == UNZ_OK &&
      unzGetCurrentFileInfo64(file, &info, nullptr, 0, nullptr, 0, nullptr, 0) == UNZ_OK &&
      info.uncompressed_size <= max_size && unzOpenCurrentFile(file) == UNZ_OK) {
    std::string body(static_cast<std::size_t>(info.uncompressed_size), '\0');
    std::size_t done = 0;
    while (done < body.size()) {
      const int n = unzReadCurrentFile(file, body.data() + done, static_cast<unsigned>(body.size() - done));
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    // Closing checks the CRC once the entry was read to its end.
    const bool crc_ok = unzCloseCurrentFile(file) == UNZ_OK;
    if (done == body.size() && crc_ok) result = std::move(body);
  }
  unzClose(file);
  return result;
}

LanguageFile::LanguageFile(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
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
