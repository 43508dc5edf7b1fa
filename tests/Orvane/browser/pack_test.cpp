// The ".pack" format: archives made by the pack writer program, read by PackReader.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "Orvane/browser/pack_reader.h"
#include "tests/Orvane/browser/pack_fixture.h"
#include "tests/support/test_env.h"

namespace {

using browser_test::RunPackWriter;
using testsupport::RandomBytes;
using testsupport::ReadFile;
using testsupport::TestDir;
using testsupport::WriteFile;

// Each test gets a source folder and an archive path under the test's folder, and a PackReader
// made with no argument; the size-cap test makes its own capped reader.
class PackTest : public ::testing::Test {
 protected:
  std::string web = TestDir() + "web/";
  std::string pack = TestDir() + "ui.pack";
  PackReader reader;
};

TEST_F(PackTest, EntriesReadBackAsWritten) {
  const std::string image = RandomBytes(300 * 1024, 1);
  WriteFile(web + "html/index.html", "<h1>中文</h1>");
  WriteFile(web + "img/logo.png", image);  // stored, not deflated
  // A long run of a single byte, two folders deep, read back whole.
  WriteFile(web + "js/deep/app.js", std::string(100000, 'x'));
  // A zero-length file must still come back as kFound with an empty body, not as missing.
  WriteFile(web + "empty.txt", "");
  ASSERT_EQ(RunPackWriter(web, pack), 0);

  // The same string is reused for every read, so each read must replace what the previous one
  // left.
  std::string body;
  ASSERT_EQ(reader.ReadEntry(pack, "html/index.html", body), PackReader::Result::kFound);
  EXPECT_EQ(body, "<h1>中文</h1>");
  ASSERT_EQ(reader.ReadEntry(pack, "img/logo.png", body), PackReader::Result::kFound);
  EXPECT_EQ(body, image);
  ASSERT_EQ(reader.ReadEntry(pack, "js/deep/app.js", body), PackReader::Result::kFound);
  EXPECT_EQ(body, std::string(100000, 'x'));
  ASSERT_EQ(reader.ReadEntry(pack, "empty.txt", body), PackReader::Result::kFound);
  EXPECT_EQ(body, "");
}

TEST_F(PackTest, MissingEntriesFoldersAndNonArchivesAreNotFound) {
  WriteFile(web + "html/index.html", "x");
  ASSERT_EQ(RunPackWriter(web, pack), 0);
  // Starts non-empty so the test shows that a miss clears the body rather than leaving old
  // contents.
  std::string body = "stale";
  EXPECT_EQ(reader.ReadEntry(pack, "html/missing.html", body), PackReader::Result::kNoEntry);
  EXPECT_EQ(body, "");
  // Lookups are exact: a folder name with or without a slash, another letter case, or a leading
  // slash finds nothing.
  EXPECT_EQ(reader.ReadEntry(pack, "html", body), PackReader::Result::kNoEntry);
  EXPECT_EQ(reader.ReadEntry(pack, "html/", body), PackReader::Result::kNoEntry);
  EXPECT_EQ(reader.ReadEntry(pack, "HTML/INDEX.HTML", body), PackReader::Result::kNoEntry);
  EXPECT_EQ(reader.ReadEntry(pack, "/html/index.html", body), PackReader::Result::kNoEntry);

  // kNoArchive, unlike kNoEntry, covers paths that can't be read as an archive at all: missing, a
  // folder, plain text, or a FIFO.
  EXPECT_EQ(reader.ReadEntry(TestDir() + "none.pack", "html/index.html", body), PackReader::Result::kNoArchive);
  EXPECT_EQ(reader.ReadEntry(web, "html/index.html", body), PackReader::Result::kNoArchive);
  const std::string text = WriteFile(TestDir() + "text.pack", std::string(5000, 'z'));
  EXPECT_EQ(reader.ReadEntry(text, "html/index.html", body), PackReader::Result::kNoArchive);
  const std::string fifo = TestDir() + "fifo.pack";
  // Opening a FIFO for reading with no writer blocks under POSIX, so the reader has to refuse it
  // without waiting.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(reader.ReadEntry(fifo, "html/index.html", body), PackReader::Result::kNoArchive);  // no hang
}

// The same reader reads the same path before and after the writer replaces the file, so nothing
// kept from the first archive may be served afterwards.
TEST_F(PackTest, TheIndexFollowsAReplacedArchive) {
  WriteFile(web + "a.txt", "one");
  ASSERT_EQ(RunPackWriter(web, pack), 0);
  std::string body;
  ASSERT_EQ(reader.ReadEntry(pack, "a.txt", body), PackReader::Result::kFound);
  EXPECT_EQ(body, "one");
  EXPECT_EQ(reader.ReadEntry(pack, "b.txt", body), PackReader::Result::kNoEntry);

  // A longer body and a new entry move every later offset in the rewritten archive.
  WriteFile(web + "a.txt", "two, longer");
  WriteFile(web + "b.txt", "new");
  ASSERT_EQ(RunPackWriter(web, pack), 0);
  ASSERT_EQ(reader.ReadEntry(pack, "a.txt", body), PackReader::Result::kFound);
  EXPECT_EQ(body, "two, longer");
  ASSERT_EQ(reader.ReadEntry(pack, "b.txt", body), PackReader::Result::kFound);
  EXPECT_EQ(body, "new");
}

TEST_F(PackTest, EntriesAboveTheSizeCapAreRefused) {
  WriteFile(web + "small.bin", std::string(1024, 's'));
  WriteFile(web + "big.bin", std::string(1025, 'b'));
  ASSERT_EQ(RunPackWriter(web, pack), 0);
  // Cap of 1024 bytes: an entry of exactly 1024 is served, one of 1025 is refused with kTooLarge
  // and an empty body.
  PackReader capped(1024);
  std::string body;
  EXPECT_EQ(capped.ReadEntry(pack, "small.bin", body), PackReader::Result::kFound);
  EXPECT_EQ(capped.ReadEntry(pack, "big.bin", body), PackReader::Result::kTooLarge);
  EXPECT_EQ(body, "");
}

TEST_F(PackTest, ADamagedEntryFailsItsCheck) {
  const std::string image = RandomBytes(4096, 7);
  WriteFile(web + "img.png", image);  // stored: its bytes lie in the archive as they are
  ASSERT_EQ(RunPackWriter(web, pack), 0);
  std::string archive = ReadFile(pack);
  // The first 64 stored bytes locate the entry's data inside the archive file.
  const std::size_t at = archive.find(image.substr(0, 64));
  ASSERT_NE(at, std::string::npos);
  // XOR with a nonzero value always changes the byte, so the contents differ but the length stays,
  // and only the entry's check can notice.
  archive[at + 100] = static_cast<char>(archive[at + 100] ^ 0x5a);
  WriteFile(pack, archive);
  std::string body;
  EXPECT_EQ(reader.ReadEntry(pack, "img.png", body), PackReader::Result::kDamaged);
  EXPECT_EQ(body, "");
}

// A tiny archive whose directory states a huge entry costs no memory of that size.
TEST_F(PackTest, AnEntryStatingMoreThanItsBytesCanGiveIsDamaged) {
  WriteFile(web + "a.txt", "hello");
  ASSERT_EQ(RunPackWriter(web, pack), 0);
  std::string archive = ReadFile(pack);
  // "PK\x01\x02" is the zip central directory header signature; the uncompressed size sits 24
  // bytes into that header.
  const std::size_t directory = archive.find("PK\x01\x02");
  ASSERT_NE(directory, std::string::npos);
  // 200 << 20 is 209715200 bytes, 200 MiB, while the archive holds only five bytes of data.
  const std::uint32_t claimed = 200u << 20;  // below the size cap
  // Little-endian, low byte first: byte i takes bits 8i to 8i+7 of the claim.
  for (int i = 0; i < 4; ++i) archive[directory + 24 + i] = static_cast<char>(claimed >> (8 * i));
  WriteFile(pack, archive);

  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  std::string body;
  EXPECT_EQ(reader.ReadEntry(pack, "a.txt", body), PackReader::Result::kDamaged);
  getrusage(RUSAGE_SELF, &after);
  // ru_maxrss is the peak resident size; the peak may grow by under 64 MiB, so the reader must not
  // reserve the 200 MiB claimed before finding the data short.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);  // kilobytes
  EXPECT_EQ(body, "");
}

TEST_F(PackTest, TheWriterMakesTheSameValidZipEveryTimeAndLeavesLinksOut) {
  WriteFile(web + "html/index.html", "<p>hi</p>");
  WriteFile(web + "a b/c.css", "p{}");
  // A symbolic link to a file outside the folder, which must not end up in the archive.
  std::filesystem::create_symlink("/etc/hostname", web + "link.txt");
  std::filesystem::create_directories(web + "empty");
  ASSERT_EQ(RunPackWriter(web, pack), 0);
  const std::string first = ReadFile(pack);
  // A second run on the same folder must give byte-identical output.
  ASSERT_EQ(RunPackWriter(web, TestDir() + "again.pack"), 0);
  EXPECT_EQ(ReadFile(TestDir() + "again.pack"), first);

  // unzip -t tests every entry quietly and exits 0 only when the archive is a sound zip.
  const std::string command = "unzip -tq '" + pack + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::string body;
  EXPECT_EQ(reader.ReadEntry(pack, "a b/c.css", body), PackReader::Result::kFound);
  EXPECT_EQ(reader.ReadEntry(pack, "link.txt", body), PackReader::Result::kNoEntry);
  // No temporary file is left beside the output after a successful run.
  EXPECT_FALSE(std::filesystem::exists(pack + ".tmp"));
}

TEST_F(PackTest, TheWriterRefusesAMissingFolderAndWritesNothing) {
  // Exit code 1 for a missing source folder, and no output file appears.
  EXPECT_EQ(RunPackWriter(TestDir() + "nothing", pack), 1);
  EXPECT_FALSE(std::filesystem::exists(pack));
}

}  // namespace
