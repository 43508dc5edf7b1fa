#pragma once
// The local file an upload sends: a regular file opened read-only without blocking (a
// FIFO or device in its place is refused, never waited on), with its size and
// modification time taken when it was opened. One owner; ReadExactly may run on several
// threads at once (it reads at an offset and never moves the stream).

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace upload {

struct LocalFile {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> stream{nullptr, &std::fclose};
  std::int64_t size = 0;
  std::int64_t modifiedNs = 0;  // modification time, nanoseconds since the epoch
};

// Nothing when the path is not a regular file that can be opened for reading.
std::optional<LocalFile> OpenLocalFile(const std::string& path);

// Reads exactly `count` bytes from `offset` into `out`; false on an error or when the
// file ends sooner (it shrank since it was opened).
bool ReadExactly(LocalFile& file, std::int64_t offset, char* out, std::size_t count);

}  // namespace upload
