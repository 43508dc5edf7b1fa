/*
 * Tests how the home, config, cache and documents folders are resolved from environment variables,
 * the password entry and user-dirs.dirs. The tests change the process environment with setenv and
 * unsetenv, so each one sees what earlier lines left.
 */
#include "platform/xdg_dirs.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/test_env.h"

namespace {

TEST(ParseDocumentsDir, ReadsTheDocumentsLineLikeTheShellWould) {
  // Only a double-quoted value counts, $HOME expands only as a whole word, the result must be
  // absolute, a trailing slash is dropped, backslash escapes are undone, commented lines and
  // longer names are ignored, and the last valid line wins while an invalid later one is passed
  // over.
  const std::pair<const char*, const char*> cases[] = {
      {"XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n", "/home/u/Documents"},
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/文档\"\n", "/home/u/文档"},
      {"XDG_DOCUMENTS_DIR=\"/data/docs/\"", "/data/docs"},
      {"  XDG_DOCUMENTS_DIR=\"$HOME/with \\\"quote\\\" and \\\\\"", "/home/u/with \"quote\" and \\"},
      {"XDG_DOCUMENTS_DIR=\"$HOME\"", "/home/u"},
      {"# XDG_DOCUMENTS_DIR=\"$HOME/commented\"\n", ""},
      {"XDG_DOCUMENTS_DIR=\"relative/docs\"\n", ""},
      {"XDG_DOCUMENTS_DIR=\"$HOMEWORK/docs\"\n", ""},
      {"XDG_DOCUMENTS_DIR=$HOME/unquoted\n", ""},
      {"XDG_DOCUMENTS_DIR=\"$HOME/unterminated\n", ""},
      {"XDG_DOCUMENTS_DIR=\"/first\"\nXDG_DOCUMENTS_DIR=\"/second\"\n", "/second"},
      {"XDG_DOCUMENTS_DIR=\"/good\"\nXDG_DOCUMENTS_DIR=\"bad\"\n", "/good"},
      {"XDG_DOCUMENTS_DIRX=\"/other\"\n", ""},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(platform::ParseDocumentsDir(text, "/home/u"), expected) << text;
}

TEST(BaseFolders, FollowXdgVariablesOnlyWhenAbsolute) {
  setenv("HOME", "/home/someone/", 1);
  setenv("XDG_CONFIG_HOME", "/etc/alt-config/", 1);
  // A relative XDG_CACHE_HOME is ignored, so the cache falls back to HOME plus /.cache, with
  // HOME's trailing slash removed.
  setenv("XDG_CACHE_HOME", "cache-relative", 1);
  EXPECT_EQ(platform::HomeFolder(), "/home/someone");
  EXPECT_EQ(platform::ConfigHome(), "/etc/alt-config");
  EXPECT_EQ(platform::CacheHome(), "/home/someone/.cache");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(platform::ConfigHome(), "/home/someone/.config");
  // An empty value counts as unset.
  setenv("XDG_CONFIG_HOME", "", 1);
  EXPECT_EQ(platform::ConfigHome(), "/home/someone/.config");
}

TEST(BaseFolders, FallBackToThePasswordEntryWithoutHome) {
  unsetenv("HOME");
  const passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(platform::HomeFolder(), entry->pw_dir);
}

TEST(DocumentsFolder, DefaultsToDocumentsInHome) {
  const std::string home = std::getenv("HOME");
  EXPECT_EQ(platform::DocumentsFolder(), home + "/Documents");
  // Writing user-dirs.dirs after the first call changes the answer, so the file is read on each
  // call.
  testsupport::WriteFile(std::string(std::getenv("XDG_CONFIG_HOME")) + "/user-dirs.dirs",
                         "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
  EXPECT_EQ(platform::DocumentsFolder(), home + "/Docs");
}

}  // namespace
