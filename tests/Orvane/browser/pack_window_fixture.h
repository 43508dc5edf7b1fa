#pragma once
// Window tests of pages served from a pack (run under Xvfb): thread 0 on the GTK main loop
// with the browser host of gtk_test::BrowserFixture, serving the program's browser
// application and its "xpack" and "elocal" schemes; a router whose commands keep their
// data under the test's folder and whose packing and store work runs on a "kThreadMisc" of
// the test's own; and one browser control in a shown window whose load ends reach the page
// bridge, as the main window's do. The pages come from a pack the pack writer makes of the
// web application and the test's own page folder.
//
// Threads: the test's own thread, which gtk_test::BrowserFixture makes thread 0. The
// fixture's threads are stopped and the router let go of the control before the browser
// host goes.

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>

#include "Orvane/browser/page_bridge.h"
#include "Orvane/router/eJSRouteCmd.h"
#include "tests/support/test_env.h"
#include "tests/toolkit/gtk/browser_fixture.h"
#include "toolkit/gtk/cef_native_control.h"
#include "toolkit/thread.h"

namespace browser_test {

// `text` percent-encoded for a URL's query, keeping letters, digits and "/.-_".
std::string QueryValue(const std::string& text);

class PackWindowFixture : public gtk_test::BrowserFixture {
 protected:
  // `page_folder`: the test's pages, packed beside the web application. With `settings`
  // the pages talk to a router of the test's own, which reads them as its "init.ini";
  // without, to the program's router.
  explicit PackWindowFixture(std::string page_folder, std::optional<std::string> settings = std::nullopt);
  ~PackWindowFixture() override;

  std::shared_ptr<ui::CefClientApp> MakeApp() override;
  void SetUp() override;
  void TearDown() override;

  const std::string pack_ = testsupport::TestDir() + "app/ui.pack";
  // The folder of the commands' data, as the data root's "orvane".
  const std::string data_ = testsupport::TestDir() + "data/orvane";
  ui::FrameworkThread misc_{"kThreadMisc", ui::kThreadMisc};
  std::unique_ptr<eJSRouteCmd> own_router_;
  eJSRouteCmd& router_;
  PageBridge bridge_;
  std::unique_ptr<ui::CefNativeControl> control_;
  // The shown window that holds control_.
  GtkWidget* main_window_ = nullptr;

 private:
  struct LoadEnds;

  const std::string page_folder_;
  std::unique_ptr<LoadEnds> load_ends_;
};

}  // namespace browser_test
