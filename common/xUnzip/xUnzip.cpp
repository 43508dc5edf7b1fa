#include "common/xUnzip/xUnzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string_view>
#include <vector>

#include "common/pathcheck/safe_path.h"
#include "platform/temp_file.h"
#include "platform/unique_fd.h"

namespace xUnzip {
namespace {

constexpr std::size_t kCopyBlock = 16384;
constexpr unsigned kHostUnix = 3;
constexpr unsigned kHostMacOsX = 19;

using platform::UniqueFd;

class Archive {
 public:
  explicit Archive(const std::string& path) : handle_(unzOpen64(path.c_str())) {}
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  ~Archive() {
    if (handle_ != nullptr) unzClose(handle_);
  }
  unzFile get() const { return handle_; }

  // Number of entries; 0 for an archive that could not be opened.
  std::uint64_t EntryCount() const {
    unz_global_info64 info{};
    if (handle_ == nullptr || unzGetGlobalInfo64(handle_, &info) != UNZ_OK) return 0;
    return info.number_entry;
  }

 private:
  unzFile handle_;
};

struct Entry {
  std::string name;  // as stored
  unz_file_info64 info{};
};

bool ReadCurrentEntry(unzFile zip, Entry& entry) {
  if (unzGetCurrentFileInfo64(zip, &entry.info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
    return false;
  entry.name.assign(entry.info.size_filename, '\0');
  return unzGetCurrentFileInfo64(zip, &entry.info, entry.name.data(), entry.name.size() + 1,
                                 nullptr, 0, nullptr, 0) == UNZ_OK;
}

bool HasUnixMode(const unz_file_info64& info) {
  const unsigned host = static_cast<unsigned>(info.version >> 8);
  return (host == kHostUnix || host == kHostMacOsX) && (info.external_fa >> 16) != 0;
}

mode_t UnixMode(const unz_file_info64& info) {
  return static_cast<mode_t>(info.external_fa >> 16);
}

bool IsLink(const unz_file_info64& info) { return HasUnixMode(info) && S_ISLNK(UnixMode(info)); }

// Mode for a new file or folder; the process umask still applies.
mode_t CreationMode(const unz_file_info64& info, bool folder) {
  if (HasUnixMode(info)) return (UnixMode(info) & 0777) | (folder ? 0700 : 0200);
  return folder ? 0777 : 0666;
}

// Splits a stored name into path components below the target folder ("\\" counts as
// "/", "." components are dropped). False for names that would leave the folder.
bool SplitEntryName(std::string_view name, std::vector<std::string>& parts, bool& is_folder) {
  std::string path = ToForwardSlashes(name);
  is_folder = !path.empty() && path.back() == '/';
  if (is_folder) path.pop_back();
  if (!IsSafeRelativePath(path)) return false;
  parts.clear();
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    std::string part = path.substr(start, slash - start);
    if (part != ".") parts.push_back(std::move(part));
    start = slash + 1;
  }
  return true;
}

// Opens the folder `name` inside dir_fd, creating it when missing. Links are never
// followed, so an entry cannot reach outside through a link already on disk.
UniqueFd OpenOrCreateFolder(int dir_fd, const std::string& name, mode_t mode) {
  if (mkdirat(dir_fd, name.c_str(), mode) != 0 && errno != EEXIST) return UniqueFd();
  return UniqueFd(openat(dir_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Walks parts[0..count) below base_fd, creating folders; the last one gets last_mode.
UniqueFd OpenFolderChain(int base_fd, const std::vector<std::string>& parts, std::size_t count,
                         mode_t last_mode) {
  UniqueFd current(fcntl(base_fd, F_DUPFD_CLOEXEC, 0));
  for (std::size_t i = 0; i < count && current.valid(); ++i)
    current = OpenOrCreateFolder(current.get(), parts[i], i + 1 == count ? last_mode : 0777);
  return current;
}

// The stored DOS time is local time.
void SetModificationTime(int fd, const tm_unz& stored) {
  std::tm local{};
  local.tm_sec = static_cast<int>(stored.tm_sec);
  local.tm_min = static_cast<int>(stored.tm_min);
  local.tm_hour = static_cast<int>(stored.tm_hour);
  local.tm_mday = static_cast<int>(stored.tm_mday);
  local.tm_mon = static_cast<int>(stored.tm_mon);
  local.tm_year = static_cast<int>(stored.tm_year) - 1900;
  local.tm_isdst = -1;
  const std::time_t when = std::mktime(&local);
  if (when == static_cast<std::time_t>(-1)) return;
  const timespec times[2] = {{when, 0}, {when, 0}};
  futimens(fd, times);
}

// Inflates the current entry into a temporary file, checks size and CRC, then renames
// it onto `leaf`. Any failure removes the temporary file and leaves `leaf` untouched.
// Files are not synced one by one: callers that need the tree on disk sync it once.
bool WriteFileEntry(unzFile zip, const Entry& entry, int dir_fd, const std::string& leaf,
                    std::uint64_t max_size) {
  if (entry.info.uncompressed_size > max_size) return false;
  if (unzOpenCurrentFile(zip) != UNZ_OK) return false;
  const auto inflate = [&](int out) {
    std::uint64_t total = 0;
    std::vector<char> block(kCopyBlock);
    for (;;) {
      const int got = unzReadCurrentFile(zip, block.data(), static_cast<unsigned>(block.size()));
      if (got <= 0) {
        return got == 0 && total == entry.info.uncompressed_size;
      }
      total += static_cast<std::uint64_t>(got);
      if (total > entry.info.uncompressed_size ||
          !platform::WriteAll(out, std::string_view(block.data(), static_cast<std::size_t>(got)))) {
        return false;
      }
    }
  };
  // unzCloseCurrentFile checks the CRC only when the whole entry was read, so it is part
  // of the fill: a bad CRC never reaches `leaf`.
  bool closed = false;
  const auto fill = [&](int out) {
    const bool inflated = inflate(out);
    closed = true;
    const bool crc_ok = unzCloseCurrentFile(zip) == UNZ_OK;
    if (!inflated || !crc_ok) return false;
    SetModificationTime(out, entry.info.tmu_date);
    return true;
  };
  platform::ReplaceOptions options;
  options.temp_name = {".xunzip-", ".tmp"};
  options.create_mode = CreationMode(entry.info, false);
  options.folder_fd = dir_fd;
  options.sync = false;
  const bool ok = platform::ReplaceFileAtomically(leaf, options, fill);
  if (!closed) unzCloseCurrentFile(zip);  // no temporary file could be made
  return ok;
}

// Writes the current entry below base_fd. False when it failed or was refused.
bool ExtractEntry(unzFile zip, const Entry& entry, int base_fd, std::uint64_t max_size) {
  std::vector<std::string> parts;
  bool is_folder = false;
  if (IsLink(entry.info) || !SplitEntryName(entry.name, parts, is_folder)) return false;
  if (HasUnixMode(entry.info) && S_ISDIR(UnixMode(entry.info))) is_folder = true;
  if (is_folder) return OpenFolderChain(base_fd, parts, parts.size(), CreationMode(entry.info, true)).valid();
  if (parts.empty()) return false;
  const UniqueFd dir = OpenFolderChain(base_fd, parts, parts.size() - 1, 0777);
  return dir.valid() && WriteFileEntry(zip, entry, dir.get(), parts.back(), max_size);
}

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool FileExists(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0;
}

// The target folder, opened for *at calls; invalid when it is missing or cannot be entered.
UniqueFd OpenTargetFolder(const std::string& folder) {
  if (access(folder.c_str(), X_OK) != 0) return UniqueFd();
  return UniqueFd(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// Opens the archive and the target folder and hands each entry, in archive order, to
// visit(zip, entry, target folder), which returns whether to go on. False when the archive
// or the folder cannot be used, the archive holds no entry, or an entry's header is
// unreadable.
template <typename Visit>
bool VisitEntries(const std::string& archive, const std::string& target_folder, Visit visit) {
  if (!FileExists(archive)) return false;
  const UniqueFd base = OpenTargetFolder(target_folder);
  if (!base.valid()) return false;
  const Archive zip(archive);
  const std::uint64_t count = zip.EntryCount();
  if (count == 0) return false;
  for (std::uint64_t i = 0; i < count; ++i) {
    const int moved = i == 0 ? unzGoToFirstFile(zip.get()) : unzGoToNextFile(zip.get());
    Entry entry;
    if (moved != UNZ_OK || !ReadCurrentEntry(zip.get(), entry)) return false;
    if (!visit(zip.get(), entry, base.get())) break;
  }
  return true;
}

}  // namespace

std::int32_t UnzipFile(const std::string& archive, const std::string& target_folder) {
  bool all_ok = true;
  const bool read = VisitEntries(archive, target_folder, [&](unzFile zip, const Entry& entry, int base) {
    if (!ExtractEntry(zip, entry, base, std::numeric_limits<std::uint64_t>::max())) all_ok = false;
    return true;
  });
  return read && all_ok ? 1 : 0;
}

std::int32_t UnzipFile(const std::string& archive, const std::string& entry_name,
                       const std::string& target_folder, std::uint64_t max_entry_size) {
  bool extracted = true;  // an archive without the entry counts as done
  const bool read = VisitEntries(archive, target_folder, [&](unzFile zip, const Entry& entry, int base) {
    if (!EqualsIgnoreAsciiCase(entry.name, entry_name)) return true;
    extracted = ExtractEntry(zip, entry, base, max_entry_size);
    return false;
  });
  return read && extracted ? 1 : 0;
}

}  // namespace xUnzip
