/*
 * Sets up window tests of pages served from a pack: the constructor picks the router the pages
 * talk to and builds the page bridge over it, MakeApp gives the browser host the program's client
 * app, and SetUp registers the xpack and elocal schemes, starts the misc thread, points the
 * router's data at the test's folder, packs the web application with the test's pages, and shows
 * one control whose load ends reach the bridge. TearDown undoes this in reverse before the base
 * fixture's TearDown.
 */
#include "tests/Orvane/browser/pack_window_fixture.h"

#include <cctype>
#include <filesystem>
#include <utility>

#include "Orvane/browser/my_cef_client_app.h"
#include "Orvane/browser/scheme_handlers.h"
#include "tests/Orvane/browser/pack_fixture.h"
#include "toolkit/gtk/cef_manager.h"

namespace browser_test {
namespace {

using testsupport::TestDir;

// The router the pages talk to when the test has its own: it reads `settings` as its
// "init.ini" in the test's folder.
std::unique_ptr<eJSRouteCmd> OwnRouter(const std::optional<std::string>& settings) {
  // Without settings no router is made, and the constructor falls back to the program's shared
  // router.
  if (!settings) return nullptr;
  testsupport::WriteFile(TestDir() + "init.ini", *settings);
  return std::make_unique<eJSRouteCmd>(TestDir());
}

}  // namespace

std::string QueryValue(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
      encoded += static_cast<char>(c);
    } else {
      // Any other byte becomes %XX in upper-case hex: a space (0x20) gives %20, "?" gives %3F.
      encoded += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return encoded;
}

// The main window's part: load ends go to the page bridge.
struct PackWindowFixture::LoadEnds : ui::CefControlEvent {
  LoadEnds(PageBridge& bridge, ui::CefControl& control) : bridge(bridge), control(control) {}
  void OnLoadEnd(int) override { bridge.OnLoadEnd(&control); }
  PageBridge& bridge;
  ui::CefControl& control;
};

// Member order matters: own_router_ is declared before router_, which binds to it when present,
// and bridge_ needs router_ and pack_, both declared earlier.
PackWindowFixture::PackWindowFixture(std::string page_folder, std::optional<std::string> settings)
    : own_router_(OwnRouter(settings)),
      router_(own_router_ ? *own_router_ : eJSRouteCmd::get_mutable_instance()),
      bridge_(router_, OwnPages(pack_)),
      page_folder_(std::move(page_folder)) {}

PackWindowFixture::~PackWindowFixture() = default;

std::shared_ptr<ui::CefClientApp> PackWindowFixture::MakeApp() {
  return std::make_shared<MyCefClientApp>(OwnPages(pack_));
}

void PackWindowFixture::SetUp() {
  BrowserFixture::SetUp();
  ui::CefManager* manager = ui::CefManager::GetInstance();
  manager->RegisterSchemeHandlerFactory("xpack", std::make_shared<XpackSchemeHandlerFactory>());
  manager->RegisterSchemeHandlerFactory("elocal", std::make_shared<ELocalSchemeHandlerFactory>(OwnPages(pack_)));
  ASSERT_TRUE(misc_.Start());
  router_.context().SetServices(ProcessCommandServices());
  router_.context().SetDataFolders(data_, TestDir() + "data/models", TestDir() + "data/assets");

  namespace fs = std::filesystem;
  // The web application and then the test's page folder go into one tree, so a single pack holds
  // both.
  fs::copy(WEB_SOURCE_DIR, TestDir() + "web", fs::copy_options::recursive);
  fs::copy(page_folder_, TestDir() + "web", fs::copy_options::recursive);
  // The folder of pack_ is created for the writer's output.
  fs::create_directories(TestDir() + "app");
  ASSERT_EQ(RunPackWriter(TestDir() + "web", pack_), 0);

  control_ = std::make_unique<ui::CefNativeControl>();
  // load_ends_ owns the sink the control reports to and outlives control_.
  load_ends_ = std::make_unique<LoadEnds>(bridge_, *control_);
  control_->SetEventSink(load_ends_.get());
  main_window_ = ShowInWindow(*control_);
}

void PackWindowFixture::TearDown() {
  router_.context().SetFileDialog(nullptr);
  // The control goes, then the misc thread stops and the router drops its pointer, all before the
  // base fixture takes the browser host down.
  control_.reset();
  misc_.Stop();
  router_.SetControl(nullptr);
  BrowserFixture::TearDown();
}

}  // namespace browser_test
