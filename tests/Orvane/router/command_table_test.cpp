// The command table against the list of page commands (commands/page_commands.h): every
// listed command is found, and each answers as the list says.

#include <cstdint>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Orvane/router/eJSRouteCmd.h"
#include "tests/Orvane/router/hash_collision.h"
#include "tests/support/fake_cef_control.h"
#include "tests/support/test_env.h"
#include "tests/support/ui_thread.h"
#include "toolkit/thread.h"

namespace {

constexpr std::size_t kCommandCount = std::size(kPageCommands);

TEST(CommandTable, ListedNamesHaveDistinctKeysAndFindTheirHandlers) {
  eJSRouteCmd router(testsupport::TestDir());
  std::set<std::int32_t> keys;
  for (const PageCommand& command : kPageCommands) {
    keys.insert(HashKey(std::string(command.name)));
    EXPECT_NE(router.FindHandler(std::string(command.name)), nullptr) << command.name;
  }
  EXPECT_EQ(keys.size(), kCommandCount);
  EXPECT_EQ(router.HandlerCount(), kCommandCount);
}

TEST(CommandTable, OtherNamesFindNothing) {
  eJSRouteCmd router(testsupport::TestDir());
  for (const char* name : {"GetBaseParameter", "GETDOMAIN", "setlocaldata", "openbrowser", "", "getDomain ",
                           "CallNaviteFunc"}) {
    EXPECT_EQ(router.FindHandler(name), nullptr) << name;
  }
}

TEST(CommandTable, NamesWithEqualKeysKeepTheirOwnHandlers) {
  const auto [first, second] = FindHashKeyCollision("cmd_");
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(HashKey(first), HashKey(second));

  ResponseHandle_0x<std::function<int()>> table;
  table.AddHandler(first, [] { return 1; });
  table.AddHandler(second, [] { return 2; });
  table.AddHandler(first, [] { return 3; });  // an existing name keeps its handler
  ASSERT_NE(table.FindHandler(first), nullptr);
  ASSERT_NE(table.FindHandler(second), nullptr);
  EXPECT_EQ((*table.FindHandler(first))(), 1);
  EXPECT_EQ((*table.FindHandler(second))(), 2);
  EXPECT_EQ(table.FindHandler(first + "x"), nullptr);
}

// The commands of one answer kind, called as the page bridge calls them, each with its
// own id; the test's thread is the UI thread.
class AnswerKinds : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.context().SetDataFolders(testsupport::TestDir() + "orvane", testsupport::TestDir() + "models",
                                     testsupport::TestDir() + "assets");
    CommandServices services;
    services.temp_folder = testsupport::TestDir();
    services.annotation_port = [] { return std::uint16_t{10186}; };
    router_.context().SetServices(std::move(services));
    router_.SetControl(&page_);
  }

  // Calls every command of that kind with the param; the ids, by command name.
  std::map<std::string, std::string> CallAll(Answer kind, const std::string& param) {
    std::map<std::string, std::string> ids;
    for (const PageCommand& command : kPageCommands) {
      if (command.answer != kind) continue;
      const std::string name(command.name);
      const CommandHandler* handler = router_.FindHandler(name);
      EXPECT_NE(handler, nullptr) << name;
      if (!handler) continue;
      ids[name] = "id-" + name;
      (*handler)(PageCall(router_, &page_, ids[name], "frame"), param);
    }
    return ids;
  }

  // How many answers the page got for the id.
  std::size_t AnswerCount(const std::string& id) const {
    std::size_t count = 0;
    for (const auto& call : page_.page_calls()) {
      if (call.function == "callAsyncJavascript" && nlohmann::json::parse(call.json_params)["asyncID"] == id) ++count;
    }
    return count;
  }

  testsupport::UiThread ui_;
  testsupport::FakeCefControl page_;
  eJSRouteCmd router_{testsupport::TestDir()};
};

// Also with a request they would act on (a store read, a URL, a newer version) and a
// worker thread that would run what they posted.
TEST_F(AnswerKinds, CommandsThatNeverAnswerGiveNoAnswerAndRecordNothing) {
  ui::FrameworkThread misc("kThreadMisc", ui::kThreadMisc);
  ASSERT_TRUE(misc.Start());
  const std::map<std::string, std::string> ids = CallAll(
      Answer::kNever,
      R"({"type":"get","appID":"a","version":1,"fileName":"x.txt","url":"https://example.test/","AppVersion":10130})");
  EXPECT_FALSE(ids.empty());
  ASSERT_TRUE(testsupport::RunPostedTasks(ui::kThreadMisc));
  ASSERT_TRUE(ui_.RunUntilIdle());
  misc.Stop();
  EXPECT_TRUE(page_.page_calls().empty());
  for (const auto& [name, id] : ids) {
    EXPECT_TRUE(PageCall(router_, &page_, id, "").Hold().has_value()) << name << " recorded its id";
  }
}

// No worker thread runs: whatever a command posted would never be answered.
TEST_F(AnswerKinds, CommandsThatAnswerNowAnswerOnTheUiThreadAlone) {
  const std::map<std::string, std::string> ids = CallAll(Answer::kNow, "{}");
  EXPECT_FALSE(ids.empty());
  ASSERT_TRUE(ui_.RunUntilIdle());
  for (const auto& [name, id] : ids) EXPECT_EQ(AnswerCount(id), 1u) << name;
  EXPECT_EQ(page_.page_calls().size(), ids.size());
}

TEST(Router, TheProcessRouterStartsWithTheWholeTable) {
  testsupport::UiThread ui;  // the control is read there
  eJSRouteCmd& router = eJSRouteCmd::get_mutable_instance();
  EXPECT_EQ(router.HandlerCount(), kCommandCount);
  EXPECT_EQ(router.control(), nullptr);
  EXPECT_FALSE(router.context().markup_running);
}

TEST(Router, UploadMethodAndTaskKeyComeFromInitIni) {
  const std::string with_setting = testsupport::TestDir() + "app/";
  testsupport::WriteFile(with_setting + "init.ini", "[misc]\nupload_method=put\ntask_key_suffix=Zz9#\n");
  const eJSRouteCmd router(with_setting);
  EXPECT_EQ(router.context().upload_method(), "put");
  EXPECT_EQ(router.context().TaskFileKey("com.x"), "com.xZz9#");

  const std::string without_file = testsupport::TestDir() + "empty/";
  EXPECT_EQ(eJSRouteCmd(without_file).context().upload_method(), "default");
}

}  // namespace
