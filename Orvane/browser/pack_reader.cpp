#include "Orvane/browser/pack_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "common/xUnzip/zip_reader.h"
#include "platform/unique_fd.h"

struct PackReader::Index {
  struct Entry {
    unz64_file_pos position;
    std::uint64_t size;
    std::uint64_t compressed_size;
  };
  std::unordered_map<std::string, Entry> entries;
};

namespace {

// Archives stay open only for one read; a handful of cached indexes is plenty.
constexpr std::size_t kMaxCachedArchives = 8;

// Deflate expands its input at most 1032 times.
constexpr std::uint64_t kMaxInflateRatio = 1032;

}  // namespace

bool PackReader::FileIdentity::operator==(const FileIdentity& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

PackReader::PackReader(std::uint64_t max_entry_size) : max_entry_size_(max_entry_size) {}

PackReader::~PackReader() = default;

std::shared_ptr<const PackReader::Index> PackReader::FindIndex(const std::string& archive_path, int fd,
                                                               const FileIdentity& identity) {
  {
    std::lock_guard lock(mutex_);
    auto it = cache_.find(archive_path);
    if (it != cache_.end() && it->second.identity == identity) return it->second.index;
  }
  // The descriptor the reader opened and checked, so the index matches the very file read.
  const xUnzip::ZipReader archive(fd, static_cast<std::uint64_t>(identity.size));
  if (!archive.get()) return nullptr;
  auto index = std::make_shared<Index>();
  std::vector<char> name(65536);  // zip names are at most 65535 bytes
  for (int status = unzGoToFirstFile(archive.get()); status == UNZ_OK; status = unzGoToNextFile(archive.get())) {
    unz_file_info64 info;
    if (unzGetCurrentFileInfo64(archive.get(), &info, name.data(), name.size(), nullptr, 0, nullptr, 0) != UNZ_OK) {
      return nullptr;
    }
    std::string entry_name(name.data(), std::min<std::size_t>(info.size_filename, name.size() - 1));
    if (entry_name.empty() || entry_name.back() == '/') continue;
    Index::Entry entry{};
    if (unzGetFilePos64(archive.get(), &entry.position) != UNZ_OK) return nullptr;
    entry.size = info.uncompressed_size;
    entry.compressed_size = info.compressed_size;
    index->entries.emplace(std::move(entry_name), entry);  // the first of equal names wins
  }
  std::lock_guard lock(mutex_);
  if (cache_.size() >= kMaxCachedArchives && !cache_.contains(archive_path)) cache_.erase(cache_.begin());
  cache_[archive_path] = CachedIndex{identity, index};
  return index;
}

PackReader::Result PackReader::ReadEntry(const std::string& archive_path, const std::string& entry_name,
                                         std::string& body) {
  body.clear();
  // Non-blocking, so a FIFO under the archive's name cannot stall the reader.
  const platform::UniqueFd fd(open(archive_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return Result::kNoArchive;
  struct stat status;
  if (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return Result::kNoArchive;
  const FileIdentity identity{status.st_dev, status.st_ino, status.st_size, status.st_mtim};

  const std::shared_ptr<const Index> index = FindIndex(archive_path, fd.get(), identity);
  if (!index) return Result::kNoArchive;
  const auto it = index->entries.find(entry_name);
  if (it == index->entries.end()) return Result::kNoEntry;
  if (it->second.size > max_entry_size_) return Result::kTooLarge;
  // The body is set aside at the size the archive states; a size that the entry's
  // bytes in this archive could never give is damage, refused before any memory.
  if (it->second.compressed_size > static_cast<std::uint64_t>(identity.size) ||
      it->second.size / kMaxInflateRatio > it->second.compressed_size) {
    return Result::kDamaged;
  }

  const xUnzip::ZipReader archive(fd.get(), static_cast<std::uint64_t>(identity.size));
  if (!archive.get() || unzGoToFilePos64(archive.get(), &it->second.position) != UNZ_OK ||
      !xUnzip::ReadCurrentEntry(archive.get(), it->second.size, body)) {
    body.clear();
    return Result::kDamaged;
  }
  return Result::kFound;
}
