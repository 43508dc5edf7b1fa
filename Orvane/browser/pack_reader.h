#pragma once
// Reads entries of ".pack" archives (zip files; the entry for "/html/index.html" is
// "html/index.html"). Each archive's index is read once and kept while the file's
// identity, size and modification time stay the same. Thread-safe: the scheme
// handlers read on worker threads.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class PackReader {
 public:
  // Entries larger than this are refused (the whole entry is held in memory).
  static constexpr std::uint64_t kDefaultMaxEntrySize = 256ull << 20;

  enum class Result {
    kFound,
    kNoArchive,   // missing, not a regular file, or not a readable zip archive
    kNoEntry,     // no entry of that name (folders are not entries)
    kTooLarge,    // over the entry size cap
    kDamaged,     // states a size its bytes cannot give, could not be read whole or failed its CRC check
  };

  explicit PackReader(std::uint64_t max_entry_size = kDefaultMaxEntrySize);
  ~PackReader();

  // Reads the whole entry into `body` (cleared first).
  Result ReadEntry(const std::string& archive_path, const std::string& entry_name, std::string& body);

 private:
  struct Index;
  struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    bool operator==(const FileIdentity& other) const;
  };
  struct CachedIndex {
    FileIdentity identity;
    std::shared_ptr<const Index> index;
  };

  std::shared_ptr<const Index> FindIndex(const std::string& archive_path, int fd, const FileIdentity& identity);

  const std::uint64_t max_entry_size_;
  std::mutex mutex_;
  std::map<std::string, CachedIndex> cache_;
};
