/*
 * Checks reading a version text and a version number from a named section of an executable file.
 * ProgramWithVersion makes such files by copying /bin/true through objcopy with the given bytes as
 * a section that is not loaded. The cases cover how the text is trimmed and turned into a number,
 * and how files with no section, missing files and damaged files give an empty string and 0.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "common/misctools/misctools.h"
#include "tests/support/test_env.h"

using testsupport::ReadFile;
using testsupport::TestDir;
using testsupport::WriteFile;

namespace {

// A copy of /bin/true carrying text in its version section, made with binutils.
std::string ProgramWithVersion(const std::string& text) {
  // The section's bytes are taken from a file, and WriteFile's return value is that file's path.
  const std::string content = WriteFile(TestDir() + "version.txt", text);
  const std::string program = TestDir() + "versioned";
  const std::string command = "objcopy --add-section .lumora_version=" + content +
                              " --set-section-flags .lumora_version=noload,readonly /bin/true " + program;
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return program;
}

struct VersionCase {
  std::string section;
  const char* text;
  int number;
};

TEST(GetProductVersion, ReadsTheVersionSectionOfAnExecutable) {
  const VersionCase cases[] = {
      {std::string("1.0.1.29\0", 9), "1.0.1.29", 10129},
      {"2.3.4.5\n", "2.3.4.5", 2345},
      {"1.2.3.4-beta", "1.2.3.4-beta", 1234},
      {"99999.99999.1.0", "99999.99999.1.0", INT_MAX},
      {"beta", "beta", 0},
  };
  for (const VersionCase& c : cases) {
    const std::string program = ProgramWithVersion(c.section);
    EXPECT_EQ(GetProductVersionString(program), c.text);
    EXPECT_EQ(GetProductVersionNumber(program), c.number) << c.text;
    std::filesystem::remove(program);
  }
}

TEST(GetProductVersion, IsEmptyAndZeroWithoutTheSection) {
  // An executable without the section, a path that does not exist, and a folder.
  for (const std::string& path : {std::string("/bin/true"), TestDir() + "missing", TestDir()}) {
    EXPECT_EQ(GetProductVersionString(path), "") << path;
    EXPECT_EQ(GetProductVersionNumber(path), 0) << path;
  }
}

TEST(GetProductVersion, SurvivesTruncatedAndGarbageFiles) {
  const std::string whole = ReadFile(ProgramWithVersion("1.0.1.29"));
  // The file must be large enough that the cuts at 64 bytes, at half the size and one byte short
  // each end in a different place.
  ASSERT_GT(whole.size(), 4096u);
  // The ELF magic followed by bytes that make no valid header.
  const std::string garbage = "\x7f" "ELF" + std::string(200, '\xff');
  for (const std::string& content : {whole.substr(0, 64), whole.substr(0, whole.size() / 2),
                                     whole.substr(0, whole.size() - 1), garbage}) {
    const std::string path = WriteFile(TestDir() + "broken", content);
    EXPECT_EQ(GetProductVersionString(path), "") << content.size();
    EXPECT_EQ(GetProductVersionNumber(path), 0);
  }
}

}  // namespace
