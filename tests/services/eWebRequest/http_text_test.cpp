#include "services/eWebRequest/http_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(UrlForLogTest, ShowsNeitherUserInformationNorQueryNorFragmentNorRawControlCharacters) {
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
      {"http://host/up/x HTTP/1.1\r\nX-Injected: yes\r\nX-Rest:", "http://host/up/x HTTP/1.1%0D%0AX-Injected: yes%0D%0AX-Rest:"},
      {"http://ho\tst/a\x01\x1f\x7f\x80" "b?\r\n", "http://ho%09st/a%01%1F%7F\x80" "b"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(webrequest::UrlForLog(c.url), c.shown) << c.url;
}

}  // namespace
