// The browser host end to end, in a real window under Xvfb: the program's browser
// application and scheme handlers, the page bridge and the router with its store
// and download commands, driven by pages of a pack made by the pack writer.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "Orvane/devices/eClientsManager.h"
#include "Orvane/router/commands/device_bridge.h"
#include "services/eAVClient/device_event_loop.h"
#include "common/text/hash_text.h"
#include "common/text/textcodec.h"
#include "tests/Orvane/browser/pack_fixture.h"
#include "tests/Orvane/browser/pack_window_fixture.h"
#include "tests/Orvane/devices/peer_ports.h"
#include "tests/apkreader/aapt_fixture.h"
#include "tests/common/xUnzip/zip_writer.h"
#include "tests/support/http/test_http_server.h"
#include "tests/support/peer/device_peer.h"
#include "tests/support/test_env.h"
#include "tests/support/ui_thread.h"
#include "tests/toolkit/gtk/browser_fixture.h"
#include "tests/toolkit/gtk/file_dialog_driver.h"
#include "toolkit/gtk/open_file_dialog.h"

namespace {

using browser_test::QueryValue;

using nlohmann::json;
using testsupport::TestDir;

// The program's router, the program's web application and the test pages.
class BrowserWindowTest : public browser_test::PackWindowFixture {
 protected:
  // E2E_PAGE_DIR is the folder of test pages; each test loads them from the fixture's pack_
  // through the xpack scheme.
  BrowserWindowTest() : PackWindowFixture(E2E_PAGE_DIR) {}
};

TEST_F(BrowserWindowTest, TheProgramsOwnPageUsesSchemesAndBridgeEndToEnd) {
  const std::string report = TestDir() + "report.json";
  // The file name has a space and the text is UTF-8: "hello elocal " is 13 bytes and 中文 is 6,
  // giving the length "19" expected below.
  const std::string local_file = testsupport::WriteFile(TestDir() + "files/hello 1.txt", "hello elocal 中文");
  const std::string elocal_url = "elocal://" + TestDir() + "files/hello%201.txt";
  std::filesystem::create_directories(TestDir() + "ops");
  // QueryValue keeps '/' but encodes ':' and '%', so the "%20" in elocal_url travels as "%2520"
  // and reaches the page as "%20" again.
  control_->LoadURL("xpack://" + pack_ + "/test/e2e.html?report=" + QueryValue(report) +
                    "&elocal=" + QueryValue(elocal_url) + "&dir=" + QueryValue(TestDir() + "ops"));

  GtkWidget* dialog = nullptr;
  // The page raises a dialog that must be answered; its title must equal what
  // MyCefClientApp::GetDialogTitle returns.
  ASSERT_TRUE(RunUntil([&] { return (dialog = FindToplevel("js_dialog")) != nullptr; }));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Lumora AI开发者平台");
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

  json seen;
  // With exceptions off, a report that is absent or still partly written parses as discarded, so
  // polling goes on until it is a whole object.
  ASSERT_TRUE(RunUntil([&] {
    seen = json::parse(testsupport::ReadFile(report), nullptr, false);
    return !seen.is_discarded() && seen.is_object();
  })) << testsupport::ReadFile(report);

  EXPECT_EQ(seen["protocol"], "xpack:");
  EXPECT_EQ(seen["greeting"], json::parse(R"({"dummy":"sb"})"));
  EXPECT_EQ(seen["elocal"], json::parse(R"({"status":200,"text":"hello elocal 中文"})"));
  EXPECT_EQ(seen["missing"], 404);
  // The xpack page's Content-Length must equal the page file's size on disk, so the pack serves it
  // unchanged.
  const std::string page_size = std::to_string(std::filesystem::file_size(E2E_PAGE_DIR "/test/e2e.html"));
  EXPECT_EQ(seen["headers"], json::parse(R"({"elocal":{"type":"text/plain","length":"19","blob":"text/plain"},)"
                                         R"("xpack":{"type":"text/html","length":")" + page_size +
                                         R"(","blob":"text/html"}})"));
  EXPECT_EQ(seen["xhrType"], "application/javascript");
  EXPECT_EQ(seen["set"], json::parse(R"({"code":0,"error":"none","type":"set"})"));
  EXPECT_EQ(seen["get"], json::parse(R"({"code":0,"fileRow":"hello 中文","type":"get"})"));
  // The page's "set" really wrote the file, and its "get" read the same text back.
  EXPECT_EQ(testsupport::ReadFile(TestDir() + "ops/op.txt"), "hello 中文");
  // The synchronous edit answers at once; its success flag arrives in the first slot.
  EXPECT_EQ(seen["fileEdit"],
            json::parse(R"({"error":{"code":0,"fileName":"note.txt","localPath":"e2e/1/note.txt"},"result":null})"));
  // A function name the router does not know answers in the error slot with this message.
  EXPECT_EQ(seen["unknown"], json::parse(R"({"error":{"message":"Function does not exist."},"result":null})"));
  EXPECT_EQ(seen["alert"], "closed");
  // After the page's greeting the router holds this very control.
  EXPECT_EQ(router_.control(), control_.get());
}

TEST_F(BrowserWindowTest, ThePagePicksAPackageAndFilesInTheRealDialog) {
  // The real GTK dialog replaces the router's default, so the driver can operate it.
  router_.context().SetFileDialog(std::make_shared<ui::GtkOpenFileDialog>());
  const std::string folder = TestDir() + "picks/";
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(testaapt::BuildApk(folder + "app.apk", {"com.orvane.window", 5, "窗口"}));
  // A file without an extension, visible only once the second dialog's "All" filter is chosen.
  testsupport::WriteFile(folder + "notes", "no dot");
  const std::string report = TestDir() + "pickers.json";

  // First the package dialog: pick the package. Then the page's filters: every file.
  int dialogs = 0;
  gtk_test::FileDialogDriver driver([&](GtkWidget* dialog) {
    // The callback can run more than once for a dialog; the "seen" mark makes the counting,
    // selection and filter choice happen once per dialog.
    if (!g_object_get_data(G_OBJECT(dialog), "seen")) {
      g_object_set_data(G_OBJECT(dialog), "seen", dialog);
      ++dialogs;
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
      if (dialogs == 1) gtk_file_chooser_select_filename(chooser, (folder + "app.apk").c_str());
      // The page's second filter, "All".
      GSList* filters = gtk_file_chooser_list_filters(chooser);
      // The filter is changed only when the page offered exactly two, the second being "All".
      if (dialogs == 2 && g_slist_length(filters) == 2) {
        gtk_file_chooser_set_filter(chooser, GTK_FILE_FILTER(g_slist_nth_data(filters, 1)));
      }
      g_slist_free(filters);
    }
    // The package dialog is accepted only once the chooser reports the selected file; until then
    // false is returned and the driver keeps calling.
    if (dialogs == 1) {
      gchar* picked = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
      if (picked) gtk_test::PressButton(dialog, GTK_RESPONSE_ACCEPT);
      g_free(picked);
      return false;
    }
    // Both files, app.apk and notes, must be selected before accepting.
    if (gtk_test::SelectAllIn(dialog, folder) < 2) return false;
    gtk_test::PressButton(dialog, GTK_RESPONSE_ACCEPT);
    return true;
  });
  control_->LoadURL("xpack://" + pack_ + "/test/pickers.html?report=" + QueryValue(report));

  json seen;
  ASSERT_TRUE(RunUntil(
      [&] {
        seen = json::parse(testsupport::ReadFile(report), nullptr, false);
        return !seen.is_discarded() && seen.is_object();
      },
      std::chrono::seconds(90)))
      << dialogs << " dialogs";
  EXPECT_EQ(seen["plugin"], json({{"appName", "窗口"}, {"filePath", folder + "app.apk"},
                                  {"packageName", "com.orvane.window"}, {"packageVersion", "5"}}));
  json listed = seen["resource"]["list"];
  // Sorted, so the order in which the dialog returned the files does not matter.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, json({{{"fileName", "app.apk"}, {"filePath", folder + "app.apk"}},
                          {{"fileName", "notes"}, {"filePath", folder + "notes"}}}));
}

TEST_F(BrowserWindowTest, ThePagePushesFilesToADeviceAndSeesProgressAndTheAnswer) {
  // The push needs the device event loop and the control thread running alongside the window.
  ASSERT_TRUE(devlink::StartDeviceEventLoop());
  ui::FrameworkThread control_thread("kThreadControl", ui::kThreadControl);
  ASSERT_TRUE(control_thread.Start());
  AttachDeviceBridge(router_);
  router_.context().SetZipWorkFolder(TestDir() + "zip_tmp");
  std::filesystem::create_directories(TestDir() + "zip_tmp");
  const std::string version_folder = router_.context().data_folder() + "/com.window.push/1/";
  // task.json is stored AES-ECB encrypted as Base64 under the app's task key, in folder
  // <app>/<version> of the data folder.
  testsupport::WriteFile(version_folder + "task.json",
                         AesEcbEncryptToBase64(R"({"task":1})", router_.context().TaskFileKey("com.window.push")));
  testsupport::WriteFile(version_folder + "img/1.png", "png");

  // The device is connected before the page pushes.
  testpeer::DevicePeer data;
  // Two peers stand in for one device: one for the data connection, one for the file connection.
  testpeer::DevicePeer file(testpeer::DevicePeer::Mode::kFile);
  ASSERT_TRUE(data.Listen());
  ASSERT_TRUE(devices_test::ListenOnFilePort(file));
  // The device's id is the hash of "host:port" of its data connection; the page gets it as "id".
  const std::uint64_t device = HashText("127.0.0.1:" + std::to_string(data.port()));
  eClientsManager::get_mutable_instance().Connect(device, "127.0.0.1", static_cast<short>(data.port()),
                                                  static_cast<short>(file.port()));
  // The page must not push before the file connection is up.
  ASSERT_TRUE(file.WaitUntil([&] { return file.connected(); }, std::chrono::seconds(30)));

  const std::string report = TestDir() + "push.json";
  control_->LoadURL("xpack://" + pack_ + "/test/push.html?report=" + QueryValue(report) +
                    "&id=" + std::to_string(device));
  json seen;
  ASSERT_TRUE(RunUntil(
      [&] {
        seen = json::parse(testsupport::ReadFile(report), nullptr, false);
        return !seen.is_discarded() && seen.is_object();
      },
      std::chrono::seconds(90)));
  EXPECT_EQ(seen["push"], json({{"code", 0}, {"error", ""}}));
  ASSERT_FALSE(seen["progress"].empty());
  const json& last = seen["progress"].back();
  EXPECT_EQ(last["progress"], 1);
  // The last event's size equals the bytes the file peer received for the first file.
  EXPECT_EQ(last["size"], file.completed_files().at(0).size());
  // The pushed archive is built under zip_tmp and removed once the push is done.
  EXPECT_TRUE(last["fileName"].get<std::string>().starts_with(TestDir() + "zip_tmp/"));
  EXPECT_FALSE(std::filesystem::exists(last["fileName"].get<std::string>()));
  control_thread.Stop();
}

// Pages from anywhere else, another ".pack" archive on disk included, load as pages but
// get neither the bridge nor local files.
TEST_F(BrowserWindowTest, TheSampleApplicationTalksToTheBridgeAndOtherPagesCannot) {
  control_->LoadURL("xpack://" + pack_ + "/html/index.html");
  // The sample application asks for the client's parameters once it is greeted.
  ASSERT_TRUE(RunUntil([&] { return router_.control() == control_.get(); }));
  EXPECT_TRUE(bridge_.registered());
  // Cleared, so the check at the end shows no foreign page became the router's control.
  router_.SetControl(nullptr);

  // secret is what a foreign elocal fetch would read; target is what a foreign "set" would create.
  const std::string secret = testsupport::WriteFile(TestDir() + "files/secret.txt", "secret");
  const std::string target = TestDir() + "pwned.txt";
  testhttp::Server server;
  server.Script("/report", testhttp::Ok("ok"));
  // The foreign page tries both native entry points and an elocal fetch, then posts what it saw to
  // /report.
  const std::string foreign_page = R"(<!DOCTYPE html><meta charset="utf-8"><script>
    const call = (name, argument) => new Promise((resolve) =>
        NimCefWebInstance.call(name, argument, (error, result) => resolve({error, result})));
    (async () => {
      const seen = {};
      seen.native = await call('CallNaviteFunc', {name: 'fileOperation', asyncID: '1',
          param: JSON.stringify({type: 'set', filePath: )" + json(target).dump() + R"(, fileRow: 'x'})});
      seen.edit = await call('CallNaviteFuncFileEdit', {param: '{"type":"get"}'});
      seen.elocal = await fetch()" + json("elocal://" + secret).dump() + R"().then(
          async (r) => ({status: r.status, text: await r.text()}), (e) => ({failed: String(e)}));
      await fetch()" + json(server.Url("/report")).dump() + R"(, {method: 'POST', body: JSON.stringify(seen)});
    })();
  </script>)";
  testhttp::Answer page = testhttp::Ok(foreign_page);
  page.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
  server.Script("/other.html", page);
  testsupport::WriteFile(TestDir() + "download/page.html", foreign_page);
  const std::string other_pack = TestDir() + "Downloads/other.pack";
  std::filesystem::create_directories(TestDir() + "Downloads");
  // The same page packed into another ".pack": it uses the xpack scheme, but is not the program's
  // own pack.
  ASSERT_EQ(browser_test::RunPackWriter(TestDir() + "download", other_pack), 0);

  const json refused = json::parse(R"({"error":{"message":"Function does not exist."},"result":null})");
  std::size_t reports = 0;
  // Served first over http, then from the other pack; reports counts the answers already read, so
  // each round waits for a new one.
  for (const std::string& url : {server.Url("/other.html"), "xpack://" + other_pack + "/page.html"}) {
    SCOPED_TRACE(url);
    control_->LoadURL(url);
    ASSERT_TRUE(RunUntil([&] { return server.Requests("/report").size() > reports; }));
    const json seen = json::parse(server.Requests("/report")[reports++].body);
    EXPECT_EQ(seen["native"], refused);
    EXPECT_EQ(seen["edit"], refused);
    // The elocal scheme answers foreign pages with 403 and an empty body.
    EXPECT_EQ(seen["elocal"], json::parse(R"({"status":403,"text":""})"));
  }
  // A write the page had got through would have been done on "kThreadMisc" by now.
  ASSERT_TRUE(testsupport::RunPostedTasks(ui::kThreadMisc));
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_EQ(router_.control(), nullptr);
}

// The program's own page has its notifications without a question, also without a user
// gesture, and its notification goes on to the desktop (the engine's handler, here the
// test's, connected after the control's). Another ".pack" shares the own pages' origin,
// and so the engine's grant, but is refused its prompt and its notification; a web page
// is refused by the engine too.
TEST_F(BrowserWindowTest, OnlyTheOwnPagesAskNobodyAndShowNotifications) {
  // Created before ShownNotifications attaches, so the control's notification handler is connected
  // ahead of the test's.
  ASSERT_TRUE(control_->CreateBrowser());
  const gtk_test::ShownNotifications desktop(control_->web_view());
  testhttp::Server server;
  server.Script("/report", testhttp::Ok("ok"));
  const std::string page = testsupport::ReadFile(E2E_PAGE_DIR "/test/notify.html");
  testhttp::Answer web_page = testhttp::Ok(page);
  web_page.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
  server.Script("/notify.html", web_page);
  testsupport::WriteFile(TestDir() + "download/notify.html", page);
  const std::string other_pack = TestDir() + "Downloads/other.pack";
  std::filesystem::create_directories(TestDir() + "Downloads");
  ASSERT_EQ(browser_test::RunPackWriter(TestDir() + "download", other_pack), 0);

  // What each page reports in its stages; the own page sees "granted" throughout and its
  // notification shows.
  const json granted = {{"before", "granted"}, {"request", "granted"}, {"callback", "granted"},
                        {"after", "granted"},  {"query", "granted"},   {"event", "show"}};
  const struct {
    std::string url;
    json seen;
  } cases[] = {
      {"xpack://" + pack_ + "/test/notify.html", granted},
      {"xpack://" + other_pack + "/notify.html",
       {{"before", "granted"}, {"request", "denied"}, {"callback", "denied"}, {"after", "granted"},
        {"query", "prompt"}, {"event", "close"}}},
      {server.Url("/notify.html"),
       {{"before", "default"}, {"request", "denied"}, {"callback", "denied"}, {"after", "default"},
        {"query", "prompt"}, {"event", "error"}}},
  };
  std::size_t reports = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The server's report address reaches every page as its query.
    control_->LoadURL(c.url + "?report=" + QueryValue(server.Url("/report")));
    ASSERT_TRUE(RunUntil([&] { return server.Requests("/report").size() > reports; }));
    EXPECT_EQ(json::parse(server.Requests("/report")[reports++].body), c.seen);
  }
  using Shown = gtk_test::ShownNotifications::Shown;
  // Only the own page's notification reaches the desktop; the other pack's closes and the web
  // page's fails.
  EXPECT_EQ(desktop.shown(), std::vector<Shown>{Shown("任务完成", "数据已保存 saved")});
}

// The download commands also need the thread their completions run on.
class DownloadWindowTest : public BrowserWindowTest {
 protected:
  void SetUp() override {
    BrowserWindowTest::SetUp();
    // Started after the base fixture is set up and stopped before it is torn down, the reverse
    // order.
    ASSERT_TRUE(network_.Start());
  }
  void TearDown() override {
    network_.Stop();
    BrowserWindowTest::TearDown();
  }
  ui::FrameworkThread network_{"kThreadNetwork", ui::kThreadNetwork};
};

TEST_F(DownloadWindowTest, ThePageSeesProgressAndTheAnswerOfADataDownload) {
  std::filesystem::create_directories(TestDir() + "data/orvane");
  const std::string archive = TestDir() + "served.zip";
  ASSERT_TRUE(testzip::WriteZip(archive, {{"e2eapp/1/task.json", R"({"k":"v"})"},
                                          {"e2eapp/1/big.bin", std::string(400000, 'b')}}));
  const std::string body = testsupport::ReadFile(archive);
  testhttp::Server server;
  // Spread over a few seconds, so transfer progress reaches the page before the end.
  server.Script("/data.zip", testhttp::Trickle(body, std::chrono::milliseconds(3000)));
  // The query is part of the URL, and each progress event's fileName must repeat it whole.
  const std::string url = server.Url("/data.zip?sig=1");
  const std::string report = TestDir() + "download-report.json";
  control_->LoadURL("xpack://" + pack_ + "/test/download.html?report=" + QueryValue(report) +
                    "&url=" + QueryValue(url) + "&app=e2eapp");

  json seen;
  ASSERT_TRUE(RunUntil([&] {
    seen = json::parse(testsupport::ReadFile(report), nullptr, false);
    return !seen.is_discarded() && seen.is_object();
  }, std::chrono::seconds(60))) << testsupport::ReadFile(report);

  EXPECT_EQ(seen["answer"], json::parse(R"({"code":0})"));
  const json& progress = seen["progress"];
  ASSERT_GE(progress.size(), 2u) << progress.dump();
  for (const json& event : progress) {
    EXPECT_EQ(event["fileName"], url);
    // Sizes are either the archive's total byte count or 1.0: the first event carries the total,
    // the last carries 1.0 with progress 1.
    EXPECT_TRUE(event["size"] == static_cast<double>(body.size()) || event["size"] == 1.0) << event.dump();
  }
  EXPECT_EQ(progress.front()["size"], static_cast<double>(body.size()));
  EXPECT_EQ(progress.back()["size"], 1.0);
  EXPECT_EQ(progress.back()["progress"], 1.0);
  // One asyncID ties all progress events to the single download the page started.
  EXPECT_EQ(progress.back()["asyncID"], progress.front()["asyncID"]);
  // The download's contents were unpacked under data/orvane, into the app's folder e2eapp/1.
  EXPECT_EQ(testsupport::ReadFile(TestDir() + "data/orvane/e2eapp/1/big.bin"), std::string(400000, 'b'));
}

}  // namespace
