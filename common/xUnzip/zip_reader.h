#pragma once
// A zip archive read by minizip from bytes the caller holds (a memory block or an open
// descriptor), and the one reader of a whole entry into memory with its CRC check.
//
// Threads: one reader is used by one thread at a time; readers over the same bytes or
// descriptor may run at the same time (descriptors are read with pread).

#include <unzip.h>

#include <cstdint>
#include <memory>
#include <string>

namespace xUnzip {

struct ZipSource;  // the bytes minizip reads through the reader

class ZipReader {
 public:
  // Over a memory block, which must outlive the reader.
  ZipReader(const unsigned char* data, std::uint64_t size);
  // Over an open descriptor of size bytes; the caller keeps it open and closes it.
  ZipReader(int fd, std::uint64_t size);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // The minizip handle; null when the bytes are no zip archive.
  unzFile get() const { return file_; }

 private:
  explicit ZipReader(std::unique_ptr<ZipSource> source);

  std::unique_ptr<ZipSource> source_;
  unzFile file_ = nullptr;
};

// Reads the current entry of file, which states size bytes, whole into body. True only
// when every byte came and the CRC checked out; false also when body cannot hold size.
bool ReadCurrentEntry(unzFile file, std::uint64_t size, std::string& body);

}  // namespace xUnzip
