// Which pages are the program's own: those of its own archive, however the path is
// spelled, and no other file.

#include "Orvane/browser/own_pages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/test_env.h"

namespace {

using testsupport::TestDir;
using testsupport::WriteFile;

TEST(OwnPages, AreThePagesOfTheOwnArchiveOnly) {
  const std::string app = TestDir() + "app/";
  WriteFile(app + "ui.pack", "pack");
  WriteFile(TestDir() + "Downloads/other.pack", "pack");
  WriteFile(TestDir() + "Downloads/ui.pack", "pack");
  std::filesystem::create_directory_symlink(TestDir() + "app", TestDir() + "app-link");
  const OwnPages own(app + "ui.pack");

  const struct {
    std::string url;
    bool own;
  } cases[] = {
      {"xpack://" + app + "ui.pack/html/index.html", true},
      {"xpack://" + app + "ui.pack/html/index.html?alert=1#top", true},
      {"XPACK://" + app + "ui.pack/x.js", true},
      {"xpack://" + app + "./ui.pack/html/index.html", true},
      {"xpack://" + TestDir() + "app-link/ui.pack/html/index.html", true},  // the same file
      {"xpack://" + TestDir() + "app/%75i.pack/html/index.html", true},     // percent-encoded
      {"xpack://" + TestDir() + "Downloads/other.pack/page.html", false},
      {"xpack://" + TestDir() + "Downloads/ui.pack/html/index.html", false},
      {"xpack://" + app + "ui.pack%00/" + TestDir() + "Downloads/other.pack/page.html", false},
      {"xpack://" + app + "html/index.html", false},  // no archive at all
      {"elocal://" + app + "ui.pack/html/index.html", false},
      {"http://127.0.0.1/" + app + "ui.pack/html/index.html", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(own.IsOwnPage(c.url), c.own) << c.url;

  // Their origin is that of every ".pack" page, which name their archive after an empty
  // host. Without an archive path nothing is own, and there is no origin to grant.
  EXPECT_EQ(own.OriginUrl(), "xpack:///");
  EXPECT_FALSE(OwnPages("").IsOwnPage("xpack:///ui.pack/html/index.html"));
  EXPECT_EQ(OwnPages("").OriginUrl(), "");
}

TEST(OwnPages, OfTheProgramIsTheArchiveBesideTheExecutable) {
  const std::string beside = std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/ui.pack";
  EXPECT_TRUE(OwnPages::OfProgram().IsOwnPage("xpack://" + beside + "/html/index.html"));
  EXPECT_FALSE(OwnPages::OfProgram().IsOwnPage("xpack://" + TestDir() + "ui.pack/html/index.html"));
}

}  // namespace
