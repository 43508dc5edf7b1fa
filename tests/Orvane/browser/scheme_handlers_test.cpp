/*
 * Tests the two scheme handlers: the xpack factory serves entries of a .pack archive named in the
 * URL's path, and the elocal factory serves whole local files, but only to requests whose main
 * frame is the program's own page, a local page, or the file itself. Serve runs a factory's
 * handler through create, process and take in one go, and every answer, success or not, carries
 * the same three CORS headers.
 */
#include "Orvane/browser/scheme_handlers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/Orvane/browser/pack_fixture.h"
#include "tests/support/test_env.h"

namespace {

using testsupport::TestDir;
using testsupport::WriteFile;

// Expected on every response, whatever its status.
const std::vector<std::pair<std::string, std::string>> kCorsHeaders = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
    {"Access-Control-Allow-Headers", "Content-Type, Authorization"},
};

// A fresh handler per request; the request is processed before the response is taken.
ui::SchemeResponse Serve(ui::SchemeHandlerFactory& factory, const ui::SchemeRequest& request) {
  std::unique_ptr<ui::SchemeHandler> handler = factory.Create(request);
  handler->ProcessRequest(request);
  return handler->TakeResponse();
}

// A request whose main frame shows the program's own page, with the flag false because it isn't
// the main frame's own load.
ui::SchemeRequest FromOwnPage(const std::string& url) {
  return {url, "xpack:///opt/app/ui.pack/html/index.html", false};
}

std::string LocalUrl(const std::string& path) { return "elocal://" + path; }

TEST(XpackSchemeHandlerTest, ServesEntriesAndAnswersMissingOnes404) {
  WriteFile(TestDir() + "web/html/index.html", "<html>ok</html>");
  const std::string pack = TestDir() + "ui.pack";
  ASSERT_EQ(browser_test::RunPackWriter(TestDir() + "web", pack), 0);
  XpackSchemeHandlerFactory factory;

  // Query and fragment are dropped before the entry is looked up.
  ui::SchemeResponse page = Serve(factory, FromOwnPage("xpack://" + pack + "/html/index.html?v=3#top"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.mime_type, "text/html");
  EXPECT_EQ(page.body, "<html>ok</html>");
  EXPECT_EQ(page.headers, kCorsHeaders);

  ui::SchemeResponse missing = Serve(factory, FromOwnPage("xpack://" + pack + "/html/missing.js"));
  EXPECT_EQ(missing.status, 404);
  // Within an archive the type follows the requested name's extension, even on a 404.
  EXPECT_EQ(missing.mime_type, "application/javascript");
  EXPECT_EQ(missing.body, "");
  EXPECT_EQ(missing.headers, kCorsHeaders);

  // A path with no .pack part, and a .pack that doesn't exist, both answer 404.
  ui::SchemeResponse no_pack = Serve(factory, FromOwnPage("xpack://" + TestDir() + "web/html/index.html"));
  EXPECT_EQ(no_pack.status, 404);
  EXPECT_EQ(no_pack.mime_type, "application/octet-stream");
  EXPECT_EQ(Serve(factory, FromOwnPage("xpack://" + TestDir() + "other.pack/html/index.html")).status, 404);
}

struct LocalCase {
  const char* name;
  int status;
  const char* mime;
};

TEST(LocalFileHandlerTest, ServesRegularFilesWholeAndEverythingElse404) {
  const std::string dir = TestDir() + "a.b/";
  WriteFile(dir + "readme", "plain");
  WriteFile(dir + "empty.txt", "");
  WriteFile(dir + "中 文.JSON", "{\"k\":1}");
  std::filesystem::create_directories(dir + "folder.png");
  ASSERT_EQ(mkfifo((dir + "fifo.txt").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir + "readme", dir + "link");

  // The type follows the extension regardless of case, with octet-stream when there is none;
  // percent-encoded names are decoded; a link to a regular file is served; a folder or FIFO with a
  // typed name is 404 but keeps that type.
  const LocalCase cases[] = {
      {"readme", 200, "application/octet-stream"},
      {"empty.txt", 200, "text/plain"},
      {"%E4%B8%AD%20%E6%96%87.JSON", 200, "application/json"},
      {"link", 200, "application/octet-stream"},
      {"missing.css", 404, "text/css"},
      {"folder.png", 404, "image/png"},
      {"fifo.txt", 404, "text/plain"},  // answered at once, never blocks on the pipe
  };
  // The archive need not exist: only the requesting page's URL is compared with it.
  ELocalSchemeHandlerFactory factory{OwnPages("/opt/app/ui.pack")};
  for (const LocalCase& c : cases) {
    const ui::SchemeResponse response = Serve(factory, FromOwnPage(LocalUrl(dir + c.name)));
    EXPECT_EQ(response.status, c.status) << c.name;
    EXPECT_EQ(response.mime_type, c.mime) << c.name;
    EXPECT_EQ(response.headers, kCorsHeaders) << c.name;
    if (c.status != 200) {
      EXPECT_EQ(response.body, "") << c.name;
    }
  }
  EXPECT_EQ(Serve(factory, FromOwnPage(LocalUrl(dir + "readme"))).body, "plain");
  // Query and fragment are not part of the file's path.
  EXPECT_EQ(Serve(factory, FromOwnPage(LocalUrl(dir + "readme?x=1#y"))).body, "plain");
  // A NUL would end the path for the system while the type came from what follows it.
  WriteFile(dir + "note.txt", "<script>alert(1)</script>");
  const ui::SchemeResponse cut = Serve(factory, FromOwnPage(LocalUrl(dir + "note.txt") + "%00.html"));
  // Refused outright with no type from the name, instead of serving note.txt as HTML.
  EXPECT_EQ(cut.status, 404);
  EXPECT_EQ(cut.mime_type, "application/octet-stream");
  EXPECT_EQ(cut.body, "");
  // A relative path after the scheme is refused.
  EXPECT_EQ(Serve(factory, FromOwnPage("elocal:relative/readme")).status, 404);
}

TEST(LocalFileHandlerTest, OnlyTheProgramsOwnPagesMayReadLocalFiles) {
  const std::string file = WriteFile(TestDir() + "secret.txt", "secret");
  const std::string url = LocalUrl(file);
  ELocalSchemeHandlerFactory factory{OwnPages("/opt/app/ui.pack")};
  struct {
    ui::SchemeRequest request;
    // Allowed: the own archive's pages, any elocal page, and a main-frame load whose main frame is
    // the file itself or empty; refused: every other page, another archive included, as a
    // main-frame load or not.
    int status;
  } cases[] = {
      {{url, "xpack:///opt/app/ui.pack/html/index.html", false}, 200},
      {{url, "elocal:///home/u/page.html", false}, 200},
      {{url, url, true}, 200},  // the view's main frame loads the file itself
      {{url, "", true}, 200},   // the first page of a new view
      // A page from elsewhere that sends its view to the file could fetch it too.
      {{url, "http://example.com/", true}, 403},
      {{url, "http://example.com/", false}, 403},
      {{url, "https://xpack.example/", false}, 403},
      // Another archive on disk is a page like any other.
      {{url, "xpack:///home/u/Downloads/other.pack/page.html", false}, 403},
      {{url, "xpack:///home/u/Downloads/other.pack/page.html", true}, 403},
      {{url, "", false}, 403},
  };
  for (const auto& c : cases) {
    const ui::SchemeResponse response = Serve(factory, c.request);
    EXPECT_EQ(response.status, c.status) << c.request.main_frame_url;
    // A body is sent only with a 200.
    EXPECT_EQ(response.body, c.status == 200 ? "secret" : "") << c.request.main_frame_url;
  }
}

}  // namespace
