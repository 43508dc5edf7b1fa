/*
 * Builds a copy of /bin/true carrying an extra ".lumora_version" section, then checks that
 * ReadElfSection finds sections by their exact name, honours a size cap, and returns nullopt
 * rather than reading out of bounds when the file is damaged or truncated. The tests assume a
 * 64-bit ELF, since they read and patch Elf64 headers.
 */
#include "platform/elf_section.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "tests/support/test_env.h"

using testsupport::ReadFile;
using testsupport::TestDir;
using testsupport::WriteFile;

namespace {

// A copy of /bin/true with a section ".lumora_version" holding text.
std::string Fixture(const std::string& text) {
  // WriteFile returns the path it wrote, and objcopy reads the section's contents from that file.
  const std::string content = WriteFile(TestDir() + "section.bin", text);
  const std::string program = TestDir() + "fixture";
  // The section is marked noload and readonly, so it is only stored in the file and never loaded;
  // the test needs objcopy and /bin/true on the machine.
  const std::string command = "objcopy --add-section .lumora_version=" + content +
                              " --set-section-flags .lumora_version=noload,readonly /bin/true " + program;
  EXPECT_EQ(std::system(command.c_str()), 0);
  return ReadFile(program);
}

template <typename T>
void Poke(std::string& image, size_t offset, T value) {
  // memcpy writes the value's bytes in host order at any offset, with no alignment needed.
  std::memcpy(image.data() + offset, &value, sizeof value);
}

// The cap is inclusive: with a 7-byte section, a cap of 7 reads it and a cap of 6 refuses it. A
// name that is only a prefix (".lumora_versio") is not found.
TEST(ReadElfSection, FindsANamedSectionAndHonoursTheSizeCap) {
  const std::string path = WriteFile(TestDir() + "ok", Fixture("1.2.3.4"));
  EXPECT_EQ(platform::ReadElfSection(path, ".lumora_version"), "1.2.3.4");
  EXPECT_EQ(platform::ReadElfSection(path, ".lumora_version", 7), "1.2.3.4");
  EXPECT_EQ(platform::ReadElfSection(path, ".lumora_version", 6), std::nullopt);
  EXPECT_EQ(platform::ReadElfSection(path, ".lumora_versio"), std::nullopt);
  EXPECT_TRUE(platform::ReadElfSection(path, ".text").has_value());
}

TEST(ReadElfSection, RejectsDamagedHeadersWithoutReadingOutOfBounds) {
  const std::string good = Fixture("1.2.3.4");
  // The good header is copied once so each damage can use the real e_shoff, e_shnum and
  // e_shstrndx.
  Elf64_Ehdr header;
  std::memcpy(&header, good.data(), sizeof header);
  struct Damage {
    const char* what;
    void (*apply)(std::string&, const Elf64_Ehdr&);
  };
  // An offset close to the largest 64-bit value makes offset plus size overflow; setting
  // e_shstrndx to e_shnum points one past the last section header.
  const Damage damages[] = {
      {"section table past the end",
       [](std::string& f, const Elf64_Ehdr&) { Poke<Elf64_Off>(f, offsetof(Elf64_Ehdr, e_shoff), ~0ull - 8); }},
      {"huge section count",
       [](std::string& f, const Elf64_Ehdr&) { Poke<Elf64_Half>(f, offsetof(Elf64_Ehdr, e_shnum), 0xfeff); }},
      {"name table index out of range",
       [](std::string& f, const Elf64_Ehdr& h) { Poke<Elf64_Half>(f, offsetof(Elf64_Ehdr, e_shstrndx), h.e_shnum); }},
      {"wrong entry size",
       [](std::string& f, const Elf64_Ehdr&) { Poke<Elf64_Half>(f, offsetof(Elf64_Ehdr, e_shentsize), 1); }},
      {"name table past the end",
       [](std::string& f, const Elf64_Ehdr& h) {
         // Places the string table two bytes before the end of the file, so its contents would run
         // past the end.
         Poke<Elf64_Off>(f, h.e_shoff + h.e_shstrndx * sizeof(Elf64_Shdr) + offsetof(Elf64_Shdr, sh_offset),
                         f.size() - 2);
       }},
      {"big-endian data", [](std::string& f, const Elf64_Ehdr&) { f[EI_DATA] = ELFDATA2MSB; }},
      {"unknown class", [](std::string& f, const Elf64_Ehdr&) { f[EI_CLASS] = 7; }},
      {"no magic", [](std::string& f, const Elf64_Ehdr&) { f[1] = 'X'; }},
  };
  for (const Damage& damage : damages) {
    std::string image = good;
    damage.apply(image, header);
    const std::string path = WriteFile(TestDir() + "damaged", image);
    EXPECT_EQ(platform::ReadElfSection(path, ".lumora_version"), std::nullopt) << damage.what;
  }
}

TEST(ReadElfSection, RejectsEveryTruncation) {
  const std::string good = Fixture("1.2.3.4");
  // 64 is the size of Elf64_Ehdr, so both a header that is one byte short and a header with
  // nothing after it must be refused.
  for (size_t length : {size_t{0}, size_t{4}, size_t{63}, size_t{64}, good.size() / 2, good.size() - 1}) {
    const std::string path = WriteFile(TestDir() + "cut", good.substr(0, length));
    EXPECT_EQ(platform::ReadElfSection(path, ".lumora_version"), std::nullopt) << length;
  }
}

}  // namespace
