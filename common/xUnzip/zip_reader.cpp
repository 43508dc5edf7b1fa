/*
 * Feeds minizip through its 64-bit file-function table so that an archive can be read from a
 * memory block or from an open descriptor, both read only and never released here. ZipSource holds
 * the read position and the last error. ZipReader passes the source as the opaque pointer,
 * OpenStream hands it back as the stream, and every later callback works on it. ReadCurrentEntry
 * reads the current entry of such a file whole into a string.
 */
#include "common/xUnzip/zip_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <stdexcept>
#include <utility>

namespace xUnzip {

struct ZipSource {
  const unsigned char* data = nullptr;  // the memory block, or null
  int fd = -1;                          // else the descriptor
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  int error = 0;
};

namespace {

ZipSource& SourceOf(voidpf stream) { return *static_cast<ZipSource*>(stream); }

voidpf ZCALLBACK OpenStream(voidpf opaque, const void* /*path*/, int /*mode*/) { return opaque; }

uLong ZCALLBACK ReadStream(voidpf /*opaque*/, voidpf stream, void* buffer, uLong size) {
  ZipSource& s = SourceOf(stream);
  // Clamped to the bytes left, so an offset at or past the end reads nothing.
  const uLong wanted = static_cast<uLong>(std::min<std::uint64_t>(size, s.size - std::min(s.offset, s.size)));
  auto* out = static_cast<unsigned char*>(buffer);
  if (s.data) {
    std::copy_n(s.data + s.offset, wanted, out);
    s.offset += wanted;
    return wanted;
  }
  uLong done = 0;
  while (done < wanted) {
    // pread leaves the descriptor's own file position alone, so offset is the only position; a 0
    // return ends the loop short.
    const ssize_t n = pread(s.fd, out + done, wanted - done, static_cast<off_t>(s.offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) s.error = errno;
    if (n <= 0) break;
    done += static_cast<uLong>(n);
    s.offset += static_cast<std::uint64_t>(n);
  }
  return done;
}

// The source is read only: every write reports zero bytes written.
uLong ZCALLBACK WriteStream(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK TellStream(voidpf /*opaque*/, voidpf stream) { return SourceOf(stream).offset; }

long ZCALLBACK SeekStream(voidpf /*opaque*/, voidpf stream, ZPOS64_T offset, int origin) {
  ZipSource& s = SourceOf(stream);
  std::uint64_t base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: base = 0; break;
    case ZLIB_FILEFUNC_SEEK_CUR: base = s.offset; break;
    case ZLIB_FILEFUNC_SEEK_END: base = s.size; break;
    default: return -1;
  }
  // Written to avoid overflow: with size 100, a SEEK_CUR of 20 from offset 90 fails because 90 >
  // 100 - 20.
  if (offset > s.size || base > s.size - offset) return -1;
  s.offset = base + offset;
  return 0;
}

int ZCALLBACK CloseStream(voidpf, voidpf) { return 0; }  // the owner of the bytes frees them

int ZCALLBACK StreamError(voidpf /*opaque*/, voidpf stream) { return SourceOf(stream).error; }

}  // namespace

ZipReader::ZipReader(const unsigned char* data, std::uint64_t size)
    : ZipReader(std::make_unique<ZipSource>(ZipSource{.data = data, .size = size})) {}

ZipReader::ZipReader(int fd, std::uint64_t size)
    : ZipReader(std::make_unique<ZipSource>(ZipSource{.fd = fd, .size = size})) {}

ZipReader::ZipReader(std::unique_ptr<ZipSource> source) : source_(std::move(source)) {
  zlib_filefunc64_def functions{};
  functions.zopen64_file = OpenStream;
  functions.zread_file = ReadStream;
  functions.zwrite_file = WriteStream;
  functions.ztell64_file = TellStream;
  functions.zseek64_file = SeekStream;
  functions.zclose_file = CloseStream;
  functions.zerror_file = StreamError;
  functions.opaque = source_.get();
  // OpenStream ignores the path; a failed open leaves file_ null, which the destructor checks.
  file_ = unzOpen2_64("", &functions);
}

ZipReader::~ZipReader() {
  // The destructor body runs before source_ is destroyed, so the callbacks minizip makes while
  // closing still find their source.
  if (file_) unzClose(file_);
}

bool ReadCurrentEntry(unzFile file, std::uint64_t size, std::string& body) {
  try {
    // An entry size too large to allocate fails here instead of throwing out of the function.
    body.resize(size);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  if (unzOpenCurrentFile(file) != UNZ_OK) return false;
  std::uint64_t done = 0;
  bool whole = true;
  while (done < size) {
    // At most 1 GiB per call keeps the count inside unsigned and int range; a 3 GiB entry arrives
    // in three reads.
    const unsigned chunk = static_cast<unsigned>(std::min<std::uint64_t>(size - done, 1u << 30));
    const int n = unzReadCurrentFile(file, body.data() + done, chunk);
    if (n <= 0) {
      whole = false;
      break;
    }
    done += static_cast<std::uint64_t>(n);
  }
  // Closing checks the CRC once the entry was read to its end.
  const bool crc_ok = unzCloseCurrentFile(file) == UNZ_OK;
  return whole && crc_ok;
}

}  // namespace xUnzip
