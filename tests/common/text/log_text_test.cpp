#include "common/text/log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A line break in a file name would end the log line and start a forged one.
TEST(PathForLog, ShowsControlCharactersAsPercentCodesAndEverythingElseAsItIs) {
  const struct {
    std::string path;
    std::string shown;
  } cases[] = {
      {"/data/a b/图片.png", "/data/a b/图片.png"},
      {"/data/x\n[error]-[2026-01-01 00:00:00] \"forged\"", "/data/x%0A[error]-[2026-01-01 00:00:00] \"forged\""},
      {"a\rb\tc\x01\x1f\x7f", "a%0Db%09c%01%1F%7F"},
      {std::string("nul\0here", 8), "nul%00here"},
      {"100%0A", "100%0A"},
      {"\x80\xff", "\x80\xff"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PathForLog(c.path), c.shown) << c.path;
}

}  // namespace
