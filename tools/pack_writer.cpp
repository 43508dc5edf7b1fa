// pack_writer: makes a ".pack" archive (a zip file) from a folder.
//
//   pack_writer <folder> <archive.pack>
//
// Every regular file below the folder becomes an entry named by its path relative
// to the folder with "/" separators ("html/index.html"); symbolic links and empty
// folders are left out. Entries are written in name order with a fixed time stamp,
// so the same folder always gives the same bytes. Formats that are compressed
// already are stored, everything else is deflated. The archive is written under a
// temporary name and renamed into place, so a failed run never leaves a broken pack.

#include <zip.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

bool IsCompressedFormat(const fs::path& path) {
  static constexpr std::array<std::string_view, 12> kCompressed = {
      ".png", ".jpg", ".jpeg", ".gif", ".webp", ".woff", ".woff2", ".mp3", ".mp4", ".zip", ".gz", ".pack"};
  std::string extension = path.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return std::find(kCompressed.begin(), kCompressed.end(), extension) != kCompressed.end();
}

// Regular files below `root`, as "/"-separated relative names in byte order.
bool ListFiles(const fs::path& root, std::vector<std::string>& names) {
  std::error_code error;
  fs::recursive_directory_iterator it(root, error), end;
  for (; !error && it != end; it.increment(error)) {
    if (it->symlink_status(error).type() == fs::file_type::regular) {
      names.push_back(it->path().lexically_relative(root).generic_string());
    }
  }
  if (error) {
    std::fprintf(stderr, "pack_writer: cannot list %s: %s\n", root.c_str(), error.message().c_str());
    return false;
  }
  std::sort(names.begin(), names.end());
  return true;
}

bool AddEntry(zipFile zip, const fs::path& source, const std::string& name) {
  std::ifstream in(source, std::ios::binary);
  std::error_code error;
  const std::uintmax_t size = fs::file_size(source, error);
  if (!in || error) {
    std::fprintf(stderr, "pack_writer: cannot read %s\n", source.c_str());
    return false;
  }
  zip_fileinfo info{};
  info.tmz_date.tm_year = 1980;  // the zip format's earliest date: reproducible output
  info.tmz_date.tm_mday = 1;
  info.external_fa = 0100644u << 16;  // a regular file, rw-r--r--
  const bool stored = IsCompressedFormat(source);
  const int zip64 = size >= 0xffffffffu ? 1 : 0;
  if (zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, stored ? 0 : Z_DEFLATED,
                            stored ? 0 : Z_DEFAULT_COMPRESSION, zip64) != ZIP_OK) {
    std::fprintf(stderr, "pack_writer: cannot add %s\n", name.c_str());
    return false;
  }
  std::vector<char> buffer(1 << 20);
  bool ok = true;
  while (ok && in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto count = static_cast<unsigned>(in.gcount());
    if (count > 0) ok = zipWriteInFileInZip(zip, buffer.data(), count) == ZIP_OK;
  }
  ok = ok && in.eof();
  if (zipCloseFileInZip(zip) != ZIP_OK) ok = false;
  if (!ok) std::fprintf(stderr, "pack_writer: cannot write %s\n", name.c_str());
  return ok;
}

bool WritePack(const fs::path& folder, const fs::path& output) {
  std::vector<std::string> names;
  if (!ListFiles(folder, names)) return false;
  const fs::path temporary = output.string() + ".tmp";
  zipFile zip = zipOpen64(temporary.c_str(), APPEND_STATUS_CREATE);
  if (!zip) {
    std::fprintf(stderr, "pack_writer: cannot create %s\n", temporary.c_str());
    return false;
  }
  bool ok = true;
  for (const std::string& name : names) {
    if (!AddEntry(zip, folder / name, name)) {
      ok = false;
      break;
    }
  }
  if (zipClose(zip, nullptr) != ZIP_OK) ok = false;
  std::error_code error;
  if (ok) fs::rename(temporary, output, error);
  if (!ok || error) {
    if (error) std::fprintf(stderr, "pack_writer: cannot rename to %s: %s\n", output.c_str(), error.message().c_str());
    fs::remove(temporary, error);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pack_writer <folder> <archive.pack>\n");
    return 2;
  }
  std::error_code error;
  if (!fs::is_directory(argv[1], error)) {
    std::fprintf(stderr, "pack_writer: %s is not a folder\n", argv[1]);
    return 1;
  }
  return WritePack(argv[1], argv[2]) ? 0 : 1;
}
