#pragma once
// The one reader of whole files, and the target of a symbolic link.
//
// Threads: any.

#include <sys/types.h>

#include <cstdint>
#include <stop_token>
#include <string>

namespace platform {

// A whole regular file, or why it could not be read.
struct FileContent {
  // 0 when read; else the errno of the failing call, EISDIR for a folder, EINVAL for
  // anything else that is not a regular file, EFBIG above the limit, ENOMEM when the
  // bytes did not fit in memory, ECANCELED when a stop ended the read.
  int error = 0;
  std::string bytes;
  mode_t mode = 0;  // the file's permission bits (07777)

  explicit operator bool() const { return error == 0; }
};

// Opens without blocking (a FIFO in place of a file cannot stall the caller) and without
// becoming a controlling terminal, follows links, and reads to the end of the file, so
// files whose size reads as 0 (/proc) come whole too. The memory is taken as the bytes
// come, at most 16 MiB at a time, and a requested `stop` is seen between those reads (a
// large file takes seconds to come into memory).
FileContent ReadRegularFile(const std::string& path, std::uint64_t limit, std::stop_token stop = {});
// As ReadRegularFile, from a descriptor the caller opened (and keeps), from its offset.
FileContent ReadOpenRegularFile(int fd, std::uint64_t limit, std::stop_token stop = {});

// The target of the link at path, however long; empty when path is not a readable link.
std::string ReadLinkTarget(const std::string& path);

}  // namespace platform
