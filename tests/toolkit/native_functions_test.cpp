/*
 * Tests NativeFunctionTable lookup and the replies RunNativeFunction gives, then how MainFrameLoad
 * reports its URL through start, commit and close. Call gathers a reply only if one arrives before
 * RunNativeFunction returns.
 */
#include "toolkit/native_functions.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/ui_thread.h"

namespace {

struct Reply {
  bool has_error;
  std::string result;
};

// nullopt means the function did not reply during the call.
std::optional<Reply> Call(const ui::NativeFunctionTable& table, const std::string& name) {
  std::optional<Reply> reply;
  ui::RunNativeFunction(table.Find(name), "params",
                        [&reply](bool has_error, const std::string& result) { reply = Reply{has_error, result}; });
  return reply;
}

// Both live on thread 0, like the controls that hold them.
TEST(NativeFunctionTable, RegisteredNamesRunAndOthersAreNotFound) {
  testsupport::UiThread ui;
  ui::NativeFunctionTable table;
  // A null function is refused, so "empty" is later not found.
  EXPECT_FALSE(table.Register("empty", nullptr));
  EXPECT_TRUE(table.Register("echo", [](const std::string& params, ui::ReportResultFunction reply) {
    reply(false, "first " + params);
  }));
  // Registering a name again replaces the earlier function, so echo answers "second params".
  EXPECT_TRUE(table.Register("echo", [](const std::string& params, ui::ReportResultFunction reply) {
    reply(false, "second " + params);
  }));
  EXPECT_TRUE(table.Register("silent", [](const std::string&, ui::ReportResultFunction) {}));

  const auto echo = Call(table, "echo");
  ASSERT_TRUE(echo);
  EXPECT_FALSE(echo->has_error);
  EXPECT_EQ(echo->result, "second params");
  EXPECT_FALSE(Call(table, "silent"));  // a function may answer later, or never
  // Lookup is case-sensitive, and the empty name is never found.
  for (const char* name : {"empty", "ECHO", ""}) {
    const auto missing = Call(table, name);
    ASSERT_TRUE(missing) << name;
    EXPECT_TRUE(missing->has_error);
    EXPECT_EQ(missing->result, R"({"message":"Function does not exist."})");
  }
}

TEST(MainFrameLoad, ShowsAUrlOnlyOnceItsLoadCommits) {
  testsupport::UiThread ui;
  ui::MainFrameLoad load;
  load.Started();
  EXPECT_EQ(load.url(), "");
  EXPECT_FALSE(load.ShowsLoadedPage());
  load.Committed("xpack:///a.pack/index.html");
  EXPECT_TRUE(load.ShowsLoadedPage());

  // The URL stays the last committed one until the next load commits.
  load.Started();  // the next load has not shown anything yet
  EXPECT_EQ(load.url(), "xpack:///a.pack/index.html");
  EXPECT_FALSE(load.ShowsLoadedPage());
  load.Committed("https://example.com/");
  EXPECT_EQ(load.url(), "https://example.com/");

  // Closing clears both the URL and the loaded state.
  load.Closed();
  EXPECT_EQ(load.url(), "");
  EXPECT_FALSE(load.ShowsLoadedPage());
}

}  // namespace
