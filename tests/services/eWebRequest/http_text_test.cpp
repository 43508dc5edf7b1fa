#include "services/eWebRequest/http_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(UrlForLogTest, ShowsNeitherUserInformationNorQueryNorFragment) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const std::vector<Case> cases = {
      {"http://host/a/b.zip", "http://host/a/b.zip"},
      {"http://host/a?sig=secret#frag", "http://host/a"},
      {"http://user:secret@host:8080/a/b?x=1", "http://host:8080/a/b"},
      {"https://secret@host/a", "https://host/a"},
      {"http://user:se@cret@host/a", "http://host/a"},
      {"http://user:secret@host", "http://host"},
      {"http://user:secret@host?x=1", "http://host"},
      {"http://user:secret@host#f", "http://host"},
      {"user:secret@host/a", "host/a"},
      {"http://host/mail@example/a", "http://host/mail@example/a"},
      {"http://host?to=a@b", "http://host"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(webrequest::UrlForLog(c.url), c.shown) << c.url;
}

}  // namespace
