// The client information and path commands, called through the command table as the
// page bridge calls them, with the test's own thread as the UI thread.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Orvane/router/eJSRouteCmd.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_browser.h"
#include "tests/support/fake_cef_control.h"
#include "tests/support/test_env.h"
#include "tests/support/ui_thread.h"

using testsupport::TestDir;
using testsupport::WriteFile;

namespace {

class ClientInfo : public ::testing::Test {
 protected:
  // Runs the command as the page bridge does and returns every answer it gave.
  std::vector<nlohmann::json> Call(const std::string& name, const std::string& param, const std::string& asyncID) {
    // page_ is shared by every Call in a test, so only the page calls made from this index on
    // belong to this command.
    const std::size_t before = page_.page_calls().size();
    const auto* handler = router_.FindHandler(name);
    EXPECT_NE(handler, nullptr) << name;
    // When no handler is found, the failure is recorded, and the call still runs the UI thread and
    // returns whatever answers exist, which is none.
    if (handler) (*handler)(PageCall(router_, &page_, asyncID, "frame"), param);
    // Answers are posted to the UI thread, so it must run until idle before they can be read.
    EXPECT_TRUE(ui_.RunUntilIdle());
    std::vector<nlohmann::json> answers;
    const auto calls = page_.page_calls();
    for (std::size_t i = before; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].function, "callAsyncJavascript");
      EXPECT_EQ(calls[i].frame, "frame");
      answers.push_back(nlohmann::json::parse(calls[i].json_params));
    }
    return answers;
  }

  // The "data" text of the one answer the command must give.
  std::string Data(const std::string& name, const std::string& asyncID = "id-1") {
    const auto answers = Call(name, "{}", asyncID);
    // ADD_FAILURE plus an empty return is used because an ASSERT cannot be used in a function that
    // returns a value.
    if (answers.size() != 1) {
      ADD_FAILURE() << name << " gave " << answers.size() << " answers";
      return {};
    }
    EXPECT_EQ(answers[0]["asyncID"], asyncID);
    return answers[0]["data"].get<std::string>();
  }

  testsupport::UiThread ui_;
  testsupport::FakeCefControl page_;
  eJSRouteCmd router_{TestDir()};
};

TEST_F(ClientInfo, BaseParametersHaveTheTenKeysInByteOrder) {
  CommandServices services;
  services.version_text = "1.0.1.29";
  services.version_number = 10129;
  router_.context().SetServices(std::move(services));
  // Keys sort by byte, so the upper-case keys come first and "property" comes last ('V' is 0x56,
  // 'p' is 0x70). Version is version_number as text: 10129 gives "10129".
  EXPECT_EQ(Data("getBaseParameter"),
            R"({"ChannelName":"lumoradeveloper","DeviceCode":"","DeviceType":8,"IMEI":"WIN_IMEI",)"
            R"("Language":"zh-CN","PackageType":"com.fenwaro.mobile","RequestSource":6,"Version":"10129",)"
            R"("VersionName":"1.0.1.29","property":"WIN_property"})");
}

TEST_F(ClientInfo, ChannelComesFromInitIniAndOutlivesItsKey) {
  // The channel is read from init.ini; after the key is removed, the earlier "beta" remains; a
  // 70-character value is cut to 63 characters.
  WriteFile(TestDir() + "init.ini", "[misc]\nchannel=beta\n");
  EXPECT_EQ(nlohmann::json::parse(Data("getBaseParameter", "a"))["ChannelName"], "beta");
  WriteFile(TestDir() + "init.ini", "[misc]\n");
  EXPECT_EQ(nlohmann::json::parse(Data("getBaseParameter", "b"))["ChannelName"], "beta");
  WriteFile(TestDir() + "init.ini", "[misc]\nchannel=" + std::string(70, 'c') + "\n");
  EXPECT_EQ(nlohmann::json::parse(Data("getBaseParameter", "c"))["ChannelName"], std::string(63, 'c'));
}

TEST_F(ClientInfo, DomainIsAnEmptyText) { EXPECT_EQ(Data("getDomain"), ""); }

TEST_F(ClientInfo, LocalDataPathIsTheDataFolderAsAnElocalUrl) {
  // Space becomes %20, '%' becomes %25, '#' becomes %23 and '?' becomes %3F, while non-ASCII text,
  // ':' and '\' stay as they are. A trailing '/' is always added after the folder.
  const std::pair<std::string, std::string> cases[] = {
      {"/home/a/Documents/orvane", "elocal:///home/a/Documents/orvane/"},
      {"/mnt/big disk/LumoraAiDev/orvane", "elocal:///mnt/big%20disk/LumoraAiDev/orvane/"},
      {"/x/100%#1?/orvane", "elocal:///x/100%25%231%3F/orvane/"},
      {"/x/中文:\\/orvane", "elocal:///x/中文:\\/orvane/"},
  };
  int id = 0;
  for (const auto& [folder, url] : cases) {
    router_.context().SetDataFolders(folder, "/m", "/a");
    // Each case uses a new id ("1", "2", ...), so no case can collide with an id an earlier case
    // used.
    EXPECT_EQ(Data("getLocalDataPath", std::to_string(++id)), url);
  }
}

TEST_F(ClientInfo, FolderCommandsAnswerPathObjects) {
  router_.context().SetDataFolders("/r/orvane", "/r/models", "/r/assets");
  CommandServices services;
  services.annotation_port = [] { return std::uint16_t{10187}; };  // as the server's start settled it
  router_.context().SetServices(std::move(services));
  EXPECT_EQ(Data("getTrainingDir", "t"), R"({"path":"/r/models"})");
  EXPECT_EQ(Data("getTrainingEditPath", "e"), R"({"path":"http://127.0.0.1:10187"})");
  // The map route folder is the assets folder with "/kivard" appended.
  EXPECT_EQ(Data("getMapRouteDir", "m"), R"({"path":"/r/assets/kivard"})");
}

TEST_F(ClientInfo, RecordingCommandsIgnoreAnAsyncIdUsedBefore) {
  router_.context().SetDataFolders("/r/orvane", "/r/models", "/r/assets");
  // The first call records the id "same"; later recording commands with that id give no answer at
  // all.
  EXPECT_EQ(Call("getMapRouteDir", "{}", "same").size(), 1u);
  EXPECT_TRUE(Call("getMapRouteDir", "{}", "same").empty());
  EXPECT_TRUE(Call("getTrainingDir", "{}", "same").empty());
  EXPECT_TRUE(Call("getTrainingEditPath", "{}", "same").empty());
  // Commands that record nothing still answer it.
  EXPECT_EQ(Call("getDomain", "{}", "same").size(), 1u);
}

// The program's own browser service, with a fake browser as the desktop's default.
class OpenBrowser : public ClientInfo {
 protected:
  void SetUp() override {
    // record_ is the file the fake browser writes each opened URL to, one per line;
    // ProcessCommandServices is the program's own opener.
    record_ = testsupport::InstallFakeBrowser();
    router_.context().SetServices(ProcessCommandServices());
  }
  std::string record_;
  testsupport::AdoptOrphans launches_;
};

TEST_F(OpenBrowser, OpensOnlyWebUrlsAndNeverAnswers) {
  // Missing url, empty url, a file: URL and text that is not JSON open nothing; case 5 is a JSON
  // string holding the JSON object, and it opens its URL.
  EXPECT_TRUE(Call("openBrowser", "{}", "1").empty());
  EXPECT_TRUE(Call("openBrowser", R"({"url":""})", "2").empty());
  EXPECT_TRUE(Call("openBrowser", R"({"url":"file:///etc/passwd"})", "3").empty());
  EXPECT_TRUE(Call("openBrowser", "not json", "4").empty());
  EXPECT_TRUE(Call("openBrowser", R"("{\"url\":\"https://example.test/b\"}")", "5").empty());
  // The URL with ';' and a shell command reaches the browser whole, as one recorded line, and
  // nothing runs it in pieces.
  EXPECT_TRUE(Call("openBrowser", R"({"url":"http://example.test/a;rm -rf x"})", "6").empty());
  // Each launch is a process of its own that writes one line: wait until all have ended.
  ASSERT_TRUE(launches_.WaitUntilAllEnded());
  std::string opened = testsupport::ReadFile(record_);
  // Two launches may finish in either order.
  EXPECT_TRUE(opened == "https://example.test/b\nhttp://example.test/a;rm -rf x\n" ||
              opened == "http://example.test/a;rm -rf x\nhttps://example.test/b\n")
      << opened;
}

TEST_F(OpenBrowser, AContextWithoutServicesOpensNothing) {
  // An empty CommandServices has no opener, so openBrowser launches nothing.
  router_.context().SetServices(CommandServices{});
  EXPECT_TRUE(Call("openBrowser", R"({"url":"https://example.test/b"})", "1").empty());
  // Waiting for launches first means that any launch which did happen would already have written
  // its line before the record is read.
  ASSERT_TRUE(launches_.WaitUntilAllEnded());
  EXPECT_EQ(testsupport::ReadFile(record_), "");
}

}  // namespace
