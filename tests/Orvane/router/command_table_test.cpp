#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Orvane/router/eJSRouteCmd.h"
#include "tests/Orvane/router/hash_collision.h"
#include "tests/support/fake_cef_control.h"
#include "tests/support/test_env.h"
#include "tests/support/ui_thread.h"

namespace {

const std::vector<std::string> kCommandNames = {
    "addBaseParameter", "getBaseParameter", "openBrowser", "thirdlogin", "upDevices",
    "getCountryCode", "tokenError", "payDeviceOrderID", "getDomain", "setLocalData",
    "getLocalData", "buildLocalData", "releaseDataToLocal", "connect_device_socket", "device_socket_send",
    "getLocalDataPath", "pushLocalData", "verifyLocalData", "jsonBase64Transform", "device_socket_heartbeat",
    "versionUpgrade", "pluginSelect", "resourceSelect", "buildTrainingData", "releaseTrainingDataToLocal",
    "getTrainingDir", "fileOperation", "getTrainingEditPath", "getMapRouteDir", "openMapRouteProcess",
};

TEST(CommandTable, ThirtyNamesHaveDistinctKeysAndFindTheirHandlers) {
  eJSRouteCmd router(testsupport::TestDir());
  std::set<std::int32_t> keys;
  for (const std::string& name : kCommandNames) {
    keys.insert(HashKey(name));
    EXPECT_NE(router.FindHandler(name), nullptr) << name;
  }
  EXPECT_EQ(keys.size(), 30u);
  EXPECT_EQ(router.HandlerCount(), 30u);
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

TEST(CommandTable, CommandsThatDoNothingNeverAnswer) {
  testsupport::UiThread ui;
  testsupport::FakeCefControl page;
  eJSRouteCmd router(testsupport::TestDir());
  router.SetControl(&page);
  for (const char* name : {"addBaseParameter", "thirdlogin", "upDevices", "getCountryCode", "tokenError",
                           "payDeviceOrderID", "getLocalData"}) {
    const CommandHandler* handler = router.FindHandler(name);
    ASSERT_NE(handler, nullptr) << name;
    (*handler)(PageCall(router, &page, "id-1", "frame"), R"({"a":1})");
  }
  ASSERT_TRUE(ui.RunUntilIdle());
  EXPECT_TRUE(page.page_calls().empty());
  // They recorded nothing either: the id is still free.
  EXPECT_TRUE(PageCall(router, &page, "id-1", "").Hold().has_value());
}

TEST(Router, TheProcessRouterStartsWithTheWholeTable) {
  testsupport::UiThread ui;  // the control is read there
  eJSRouteCmd& router = eJSRouteCmd::get_mutable_instance();
  EXPECT_EQ(router.HandlerCount(), 30u);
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
