/*
 * Checks which URLs may be sent to the desktop's default browser. The table test fixes which
 * schemes pass. The fixture test checks two things: refused URLs launch nothing, and an allowed
 * URL reaches the installed fake browser unchanged, shell-like characters included.
 */
#include "platform/open_url.h"

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/fake_browser.h"
#include "tests/support/test_env.h"

namespace {

TEST(IsSystemBrowserUrl, OnlyWebAndMailUrls) {
  struct Case {
    std::string url;
    bool allowed;
  };
  // A bare scheme word with no colon is refused. The last case keeps an embedded NUL at index 8 by
  // giving the length 10, and it must be refused too.
  const Case cases[] = {
      {"http://example.test/", true},       {"HTTPS://example.test/a?b#c", true},
      {"mailto:someone@example.test", true}, {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},        {"xpack:///opt/app/ui.pack/html/index.html", false},
      {"elocal:///home/u/", false},          {"/usr/bin/xterm", false},
      {"", false},                           {"http", false},
      {std::string("http://a\0b", 10), false},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::IsSystemBrowserUrl(c.url), c.allowed) << c.url;
}

class FakeBrowser : public ::testing::Test {
 protected:
  void SetUp() override { record_ = testsupport::InstallFakeBrowser(); }
  std::string record_;
};

TEST_F(FakeBrowser, OpensWebUrlsThroughTheDefaultHandlerAndRefusesOthers) {
  // Every launch is waited for before record_ is read, so the read does not race the fake
  // browser's write.
  testsupport::AdoptOrphans launches;
  EXPECT_FALSE(platform::OpenUrlInSystemBrowser("file:///etc/passwd"));
  EXPECT_FALSE(platform::OpenUrlInSystemBrowser("javascript:alert(1)"));
  ASSERT_TRUE(platform::OpenUrlInSystemBrowser("https://example.test/page?q=1&r=$(id)"));
  ASSERT_TRUE(launches.WaitUntilAllEnded());
  // The record holds the URL and a newline; $(id) arriving as written shows it was never expanded
  // by a shell.
  EXPECT_EQ(testsupport::ReadFile(record_), "https://example.test/page?q=1&r=$(id)\n");
}

}  // namespace
