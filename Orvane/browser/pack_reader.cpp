#include "Orvane/browser/pack_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>

#include <cerrno>
#include <algorithm>
#include <new>
#include <unordered_map>
#include <vector>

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

// minizip reads through these callbacks from a descriptor the reader opened and
// checked, so the index always matches the very file that is read.
struct FdStream {
  int fd;
  ZPOS64_T size;
  ZPOS64_T offset = 0;
  int error = 0;
};

voidpf ZCALLBACK OpenStream(voidpf opaque, const void* /*path*/, int /*mode*/) { return opaque; }

uLong ZCALLBACK ReadStream(voidpf /*opaque*/, voidpf stream, void* buffer, uLong size) {
  auto* s = static_cast<FdStream*>(stream);
  uLong done = 0;
  while (done < size) {
    const ssize_t n = pread(s->fd, static_cast<char*>(buffer) + done, size - done,
                            static_cast<off_t>(s->offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) s->error = errno;
    if (n <= 0) break;
    done += static_cast<uLong>(n);
    s->offset += static_cast<ZPOS64_T>(n);
  }
  return done;
}

uLong ZCALLBACK WriteStream(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK TellStream(voidpf /*opaque*/, voidpf stream) { return static_cast<FdStream*>(stream)->offset; }

long ZCALLBACK SeekStream(voidpf /*opaque*/, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<FdStream*>(stream);
  ZPOS64_T base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: base = 0; break;
    case ZLIB_FILEFUNC_SEEK_CUR: base = s->offset; break;
    case ZLIB_FILEFUNC_SEEK_END: base = s->size; break;
    default: return -1;
  }
  s->offset = base + offset;
  return 0;
}

int ZCALLBACK CloseStream(voidpf, voidpf) { return 0; }  // the reader closes the descriptor

int ZCALLBACK StreamError(voidpf /*opaque*/, voidpf stream) { return static_cast<FdStream*>(stream)->error; }

class Archive {
 public:
  Archive(int fd, ZPOS64_T size) : stream_{fd, size} {
    zlib_filefunc64_def functions{};
    functions.zopen64_file = OpenStream;
    functions.zread_file = ReadStream;
    functions.zwrite_file = WriteStream;
    functions.ztell64_file = TellStream;
    functions.zseek64_file = SeekStream;
    functions.zclose_file = CloseStream;
    functions.zerror_file = StreamError;
    functions.opaque = &stream_;
    file_ = unzOpen2_64("", &functions);
  }
  ~Archive() {
    if (file_) unzClose(file_);
  }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  unzFile get() const { return file_; }

 private:
  FdStream stream_;
  unzFile file_ = nullptr;
};

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool ReadCurrentEntry(unzFile file, std::uint64_t size, std::string& body) {
  try {
    body.resize(size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (unzOpenCurrentFile(file) != UNZ_OK) return false;
  std::uint64_t done = 0;
  bool whole = true;
  while (done < size) {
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
  Archive archive(fd, static_cast<ZPOS64_T>(identity.size));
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
  Descriptor fd(open(archive_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return Result::kNoArchive;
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

  Archive archive(fd.get(), static_cast<ZPOS64_T>(identity.size));
  if (!archive.get() || unzGoToFilePos64(archive.get(), &it->second.position) != UNZ_OK ||
      !ReadCurrentEntry(archive.get(), it->second.size, body)) {
    body.clear();
    return Result::kDamaged;
  }
  return Result::kFound;
}
