// The task-file key: the application id followed by the suffix that "init.ini" gives, or
// the built-in default when the setting is not exactly four printable ASCII characters.

#include <string>

#include <gtest/gtest.h>

#include "Orvane/store/task_file_key.h"
#include "tests/support/test_env.h"

namespace {

using testsupport::TestDir;
using testsupport::WriteFile;

TEST(TaskFileKey, SuffixFromInitIni) {
  struct Case {
    const char* line;  // the [misc] line of init.ini; empty: no such line
    std::string suffix;
  };
  const Case cases[] = {
      {"task_key_suffix=k3Y!", "k3Y!"},
      {"TASK_KEY_SUFFIX = %s%n ", "%s%n"},
      {"task_key_suffix=\"a bc\"", "a bc"},
      {"", kDefaultTaskKeySuffix},
      {"task_key_suffix=", kDefaultTaskKeySuffix},
      {"task_key_suffix=abc", kDefaultTaskKeySuffix},
      {"task_key_suffix=abcde", kDefaultTaskKeySuffix},
      {"task_key_suffix=\xC3\xA4" "bc", kDefaultTaskKeySuffix},  // four bytes, not ASCII
      {"task_key_suffix=ab\x01" "c", kDefaultTaskKeySuffix},
  };
  for (const Case& c : cases) {
    WriteFile(TestDir() + "init.ini", std::string("[misc]\n") + c.line + "\n");
    EXPECT_EQ(ReadTaskKeySuffix(TestDir()), c.suffix) << c.line;
  }
  EXPECT_EQ(ReadTaskKeySuffix(TestDir() + "no-such-folder/"), kDefaultTaskKeySuffix);
}

TEST(TaskFileKey, ApplicationIdThenSuffixNeverFormatted) {
  EXPECT_EQ(TaskFileKey("com.demo.app", "k3Y!"), "com.demo.appk3Y!");
  EXPECT_EQ(TaskFileKey("app", "%s%n"), "app%s%n");
  EXPECT_EQ(TaskFileKey("", "WXYZ"), "WXYZ");
  // The application id ends at its first NUL, as a C string would.
  EXPECT_EQ(TaskFileKey(std::string("ab\0cd", 5), "WXYZ"), "abWXYZ");
}

}  // namespace
