/*
 * Converts between Base64 text and files. Saving cleans and checks the text, sizes the decode
 * before filling it, and writes the bytes. Reading takes a whole regular file through one
 * descriptor and encodes it the same size-then-fill way. Failures come back as false.
 */
#include "Orvane/router/base64_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <string_view>
#include <utility>

#include "common/text/textcodec.h"

namespace {

bool IsBase64Letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Letters of the alphabet, then at most two "=" of padding.
bool IsWellFormedBase64(std::string_view text) {
  // Everything from the first "=" on must be padding: "QUI=" passes, while "QU=I" fails because
  // its tail "=I" holds a letter.
  const std::size_t letters = text.find('=');
  if (letters == std::string_view::npos) return std::all_of(text.begin(), text.end(), IsBase64Letter);
  const std::string_view padding = text.substr(letters);
  return padding.size() <= 2 && padding.find_first_not_of('=') == std::string_view::npos &&
         std::all_of(text.begin(), text.begin() + letters, IsBase64Letter);
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Reads exactly size bytes; false on a read error or when the file ends early.
bool ReadExactly(int fd, unsigned char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = read(fd, data + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    // Zero means the file ended before size bytes arrived, for instance when it shrank after
    // fstat.
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

bool SaveBase64ToFile(const std::string& path, std::string& text) {
  // Line breaks are removed from the caller's own string, which stays changed even when the call
  // then fails.
  std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
  // The codec takes int lengths, so longer text is refused before the cast below.
  if (text.size() > static_cast<std::size_t>(INT_MAX) || !IsWellFormedBase64(text)) return false;
  const auto* encoded = reinterpret_cast<const unsigned char*>(text.data());
  const int length = static_cast<int>(text.size());
  // A null output only asks for the decoded size; a count below 1 stops here, before any file is
  // created.
  const int count = Base64Decode(encoded, length, nullptr, 0);
  if (count < 1) return false;
  std::string bytes(static_cast<std::size_t>(count), '\0');
  int written = 0;
  Base64Decode(encoded, length, reinterpret_cast<unsigned char*>(bytes.data()), count, &written);
  if (written != count) return false;

  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wbe"));
  if (!file) return false;
  const bool complete = std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
  // The result of fclose counts on its own, since buffered data may fail to reach the file only at
  // close; release() keeps FileCloser from closing it a second time.
  return std::fclose(file.release()) == 0 && complete;
}

bool ReadFileAsBase64(const std::string& path, std::string& text) {
  // Non-blocking open: a FIFO must not hang the caller before it is refused.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat status {};
  std::string bytes;
  bool read_whole = false;
  // Only non-empty regular files under INT_MAX bytes are read; a FIFO or an empty file leaves
  // read_whole false.
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0 && status.st_size < INT_MAX) {
    bytes.resize(static_cast<std::size_t>(status.st_size));
    read_whole = ReadExactly(fd, reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
  }
  close(fd);
  if (!read_whole) return false;

  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const int length = static_cast<int>(bytes.size());
  // A null output first asks for the encoded length; text is replaced only on success.
  const int encoded_length = Base64Encode(data, length, nullptr, 0);
  if (encoded_length < 0) return false;  // the text would not fit an int
  std::string encoded(static_cast<std::size_t>(encoded_length), '\0');
  Base64Encode(data, length, reinterpret_cast<unsigned char*>(encoded.data()), encoded_length);
  text = std::move(encoded);
  return true;
}
