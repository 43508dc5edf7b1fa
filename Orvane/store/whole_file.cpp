#include "Orvane/store/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <utility>

#include "platform/read_file.h"
#include "platform/unique_fd.h"

namespace {

// Files of 2 GiB and more do not fit the Base64 codec's int sizes.
constexpr std::uint64_t kMaxWholeFile = INT_MAX - 1;

}  // namespace

bool ReadWholeFile(const std::string& path, std::string& content) {
  platform::FileContent file = platform::ReadRegularFile(path, kMaxWholeFile);
  if (!file) return false;
  content = std::move(file.bytes);
  return true;
}

bool WriteWholeFile(const std::string& path, const std::string& content) {
  platform::UniqueFd file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666));
  return file.valid() && platform::WriteAll(file.get(), content) && file.Close();
}
