#include "platform/open_url.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "tests/support/test_env.h"

using testsupport::TestDir;
using testsupport::WriteFile;

namespace {

TEST(IsSystemBrowserUrl, OnlyWebAndMailUrls) {
  struct Case {
    std::string url;
    bool allowed;
  };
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

// A desktop handler of our own for http, https and file URLs that records what it was
// asked to open.
class FakeBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    record_ = TestDir() + "opened.txt";
    const std::string script = WriteFile(TestDir() + "fake-browser.sh",
                                         "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record_ + "'\n");
    chmod(script.c_str(), 0700);
    WriteFile(TestDir() + "data/applications/fake-browser.desktop",
              "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" + script +
                  " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/file;\n");
    WriteFile(TestDir() + "config/mimeapps.list",
              "[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n"
              "x-scheme-handler/https=fake-browser.desktop\nx-scheme-handler/file=fake-browser.desktop\n");
    setenv("XDG_DATA_DIRS", (TestDir() + "no-system-data").c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  std::string record_;
};

TEST_F(FakeBrowser, OpensWebUrlsThroughTheDefaultHandlerAndRefusesOthers) {
  EXPECT_FALSE(platform::OpenUrlInSystemBrowser("file:///etc/passwd"));
  EXPECT_FALSE(platform::OpenUrlInSystemBrowser("javascript:alert(1)"));
  ASSERT_TRUE(platform::OpenUrlInSystemBrowser("https://example.test/page?q=1&r=$(id)"));
  ASSERT_TRUE(testsupport::WaitFor([&] { return !testsupport::ReadFile(record_).empty(); }));
  testsupport::WaitFor([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(testsupport::ReadFile(record_), "https://example.test/page?q=1&r=$(id)\n");
}

}  // namespace
