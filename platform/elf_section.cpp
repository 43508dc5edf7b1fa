/*
 * Returns the bytes of a named section from an ELF file in this machine's byte order.
 * ReadElfSection checks the magic and the data encoding, then hands over to FindSection for 32- or
 * 64-bit headers. FindSection reads the file header and the section-name string table, then scans
 * the section headers for the first matching name. It returns that section's content when the
 * section has file bytes and is at most max_size long. Every read goes through ElfFile::Read,
 * which bounds it by the file size taken when the file is opened; any failure or a missing section
 * yields nullopt.
 */
#include "platform/elf_section.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/unique_fd.h"

namespace platform {
namespace {

struct Elf32 {
  using Ehdr = Elf32_Ehdr;
  using Shdr = Elf32_Shdr;
};
struct Elf64 {
  using Ehdr = Elf64_Ehdr;
  using Shdr = Elf64_Shdr;
};

class ElfFile {
 public:
  // size_ stays 0 when the open or fstat fails or the path is not a regular file, so every read of
  // a nonzero length fails afterwards.
  explicit ElfFile(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat st;
    if (fd_.valid() && fstat(fd_.get(), &st) == 0 && S_ISREG(st.st_mode)) size_ = static_cast<uint64_t>(st.st_size);
  }

  uint64_t size() const { return size_; }

  // Reads exactly length bytes at offset, which must lie inside the file.
  bool Read(uint64_t offset, uint64_t length, void* out) const {
    // The check is written as a subtraction so offset + length cannot overflow: with size 100,
    // offset 90 and length 20, 20 > 10 rejects the read.
    if (offset > size_ || length > size_ - offset) return false;
    auto* bytes = static_cast<char*>(out);
    while (length > 0) {
      ssize_t n = pread(fd_.get(), bytes, length, static_cast<off_t>(offset));
      // Zero (the file ended early) or an error stops the read as a failure.
      if (n <= 0) return false;
      bytes += n;
      offset += static_cast<uint64_t>(n);
      length -= static_cast<uint64_t>(n);
    }
    return true;
  }

 private:
  UniqueFd fd_;
  uint64_t size_ = 0;
};

template <typename Elf>
std::optional<std::string> FindSection(const ElfFile& file, const std::string& name, size_t max_size) {
  typename Elf::Ehdr header;
  if (!file.Read(0, sizeof header, &header)) return std::nullopt;
  // The entry size must match the struct, so an entry's offset is e_shoff plus index times sizeof.
  if (header.e_shoff == 0 || header.e_shentsize != sizeof(typename Elf::Shdr)) return std::nullopt;

  auto section = [&](uint64_t index, typename Elf::Shdr& out) {
    return file.Read(header.e_shoff + index * sizeof out, sizeof out, &out);
  };

  // Large counts and string-table indices are kept in the first section header.
  uint64_t count = header.e_shnum;
  uint64_t names_index = header.e_shstrndx;
  // A zero e_shnum or an e_shstrndx of SHN_XINDEX means the real value sits in sh_size or sh_link
  // of header 0.
  if (count == 0 || names_index == SHN_XINDEX) {
    typename Elf::Shdr first;
    if (!section(0, first)) return std::nullopt;
    if (count == 0) count = first.sh_size;
    if (names_index == SHN_XINDEX) names_index = first.sh_link;
  }
  if (count == 0 || names_index >= count) return std::nullopt;
  // Bounds count by the room after e_shoff: for 64-byte headers in a 1000-byte file with e_shoff
  // 360, at most 10 headers fit.
  if (count > (file.size() - std::min<uint64_t>(header.e_shoff, file.size())) / sizeof(typename Elf::Shdr))
    return std::nullopt;

  typename Elf::Shdr names;
  // A SHT_NOBITS table has no bytes in the file to read names from.
  if (!section(names_index, names) || names.sh_type == SHT_NOBITS) return std::nullopt;
  if (names.sh_offset > file.size() || names.sh_size > file.size() - names.sh_offset)
    return std::nullopt;
  std::string table(names.sh_size, '\0');
  if (!file.Read(names.sh_offset, names.sh_size, table.data())) return std::nullopt;

  for (uint64_t i = 0; i < count; ++i) {
    typename Elf::Shdr candidate;
    if (!section(i, candidate)) return std::nullopt;
    // A name offset outside the table is skipped rather than read.
    if (candidate.sh_name >= table.size()) continue;
    const char* candidate_name = table.c_str() + candidate.sh_name;  // table ends with NUL via std::string
    // strnlen stops at the end of the table, so a name without a terminator still ends inside it.
    if (name != std::string_view(candidate_name, strnlen(candidate_name, table.size() - candidate.sh_name)))
      continue;
    // The first section with the name decides: a SHT_NOBITS or oversized match gives nullopt
    // rather than a search for another.
    if (candidate.sh_type == SHT_NOBITS || candidate.sh_size > max_size) return std::nullopt;
    std::string content(candidate.sh_size, '\0');
    if (!file.Read(candidate.sh_offset, candidate.sh_size, content.data())) return std::nullopt;
    return content;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ReadElfSection(const std::string& path, const std::string& name,
                                          size_t max_size) {
  ElfFile file(path);
  unsigned char ident[EI_NIDENT];
  if (!file.Read(0, sizeof ident, ident)) return std::nullopt;
  if (std::memcmp(ident, ELFMAG, SELFMAG) != 0) return std::nullopt;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  constexpr unsigned char kNativeData = ELFDATA2LSB;
#else
  constexpr unsigned char kNativeData = ELFDATA2MSB;
#endif
  if (ident[EI_DATA] != kNativeData) return std::nullopt;
  // The class byte picks the 64- or 32-bit header layout; any other value is refused.
  if (ident[EI_CLASS] == ELFCLASS64) return FindSection<Elf64>(file, name, max_size);
  if (ident[EI_CLASS] == ELFCLASS32) return FindSection<Elf32>(file, name, max_size);
  return std::nullopt;
}

}  // namespace platform
