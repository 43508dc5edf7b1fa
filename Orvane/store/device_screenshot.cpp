#include "Orvane/store/device_screenshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string_view>
#include <vector>

#include "common/pathcheck/safe_path.h"
#include "common/text/textcodec.h"
#include "platform/temp_file.h"
#include "platform/unique_fd.h"

namespace {

bool DecodeImage(std::string text, std::string& bytes) {
  std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
  std::optional<std::string> decoded = Base64DecodeToString(text);
  // Decoding stops early at any byte outside the alphabet.
  if (!decoded || decoded->empty()) return false;
  bytes = std::move(*decoded);
  return true;
}

std::vector<std::string> SplitComponents(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

}  // namespace

ScreenshotStore StoreDeviceScreenshot(const std::string& data_folder, const std::string& appID,
                                      const std::string& version, const std::string& localPath, std::string img) {
  if (data_folder.empty() || !IsSafeName(appID) || !IsSafeName(version) || !IsSafeRelativePath(localPath)) {
    return ScreenshotStore::kNotStored;
  }
  std::string bytes;
  if (!DecodeImage(std::move(img), bytes)) return ScreenshotStore::kNotStored;

  std::vector<std::string> way = {appID, version};
  for (std::string& part : SplitComponents(ToForwardSlashes(localPath))) way.push_back(std::move(part));
  const std::string file_name = way.back();
  way.pop_back();

  // Each step is opened relative to the previous one without following links, so the
  // file ends up inside the data folder whatever changes on disk meanwhile. A folder that
  // is missing, or is no folder of its own (a link), is no place for the image.
  const auto no_place = [] { return errno == ENOENT || errno == ENOTDIR || errno == ELOOP; };
  platform::UniqueFd folder(open(data_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const std::string& part : way) {
    if (!folder.valid()) break;
    folder.reset(openat(folder.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!folder.valid()) return no_place() ? ScreenshotStore::kNotStored : ScreenshotStore::kWriteFailed;
  // Whatever is at the name must be a plain file; a link, folder or FIFO is left alone.
  struct stat status {};
  const bool exists = fstatat(folder.get(), file_name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && !S_ISREG(status.st_mode)) return ScreenshotStore::kNotStored;
  if (!exists && errno != ENOENT) return ScreenshotStore::kWriteFailed;

  // The new image is renamed over the old one only once it is whole.
  platform::ReplaceOptions options;
  options.folder_fd = folder.get();
  options.create_mode = 0666;
  if (exists) options.mode = status.st_mode & 0777;
  const bool written = platform::ReplaceFileAtomically(file_name, options,
                                                       [&](int fd) { return platform::WriteAll(fd, bytes); });
  return written ? ScreenshotStore::kStored : ScreenshotStore::kWriteFailed;
}
