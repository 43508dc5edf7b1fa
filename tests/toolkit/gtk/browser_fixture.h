#pragma once
// Window tests: thread 0 on the GTK main loop, the browser host initialised in the
// test's own folder, and helpers to wait for the page. Run under Xvfb.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "toolkit/cef_client_app.h"
#include "toolkit/gtk/cef_manager.h"
#include "toolkit/gtk/cef_native_control.h"
#include "toolkit/gtk/ui_loop.h"
#include "toolkit/scheme_handler.h"
#include "toolkit/thread.h"

namespace gtk_test {

// The default test app titles dialogs with this, grants permissions to pages whose URL
// holds "grant", and has the engine grant notifications to the origin "test://notify".
inline constexpr char kTestDialogTitle[] = "Test title 标题";

// Serves fixed resources by URL path from memory.
class MemorySchemeFactory : public ui::SchemeHandlerFactory {
 public:
  void Add(const std::string& path, std::string body, std::string mime = "text/html", int status = 200);
  std::unique_ptr<ui::SchemeHandler> Create(const ui::SchemeRequest& request) override;
  // Requests seen so far (any thread).
  std::vector<ui::SchemeRequest> requests() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ui::SchemeResponse> resources_;
  std::vector<ui::SchemeRequest> requests_;
};

// The desktop's part of a browser's notifications: records the title and body of each
// one the engine hands on to be shown (it connects after the control's own handler, so
// only what the control lets on reaches it) and shows none. Lets go of the view when it
// goes or when the view does. Thread 0.
class ShownNotifications {
 public:
  using Shown = std::pair<std::string, std::string>;  // title, body

  explicit ShownNotifications(WebKitWebView* view);
  ~ShownNotifications();
  ShownNotifications(const ShownNotifications&) = delete;
  ShownNotifications& operator=(const ShownNotifications&) = delete;

  const std::vector<Shown>& shown() const { return shown_; }

 private:
  WebKitWebView* view_;  // null once the view is gone
  gulong handler_ = 0;
  std::vector<Shown> shown_;
};

class BrowserFixture : public ::testing::Test {
 public:
  // The shown toplevel window with this widget name, or null.
  static GtkWidget* FindToplevel(const char* name);

 protected:
  void SetUp() override;
  void TearDown() override;
  // The browser application for this test; the default declares the scheme "test".
  virtual std::shared_ptr<ui::CefClientApp> MakeApp();

  // Runs the GTK loop until `done` holds; false when the time ran out.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  void RunFor(std::chrono::milliseconds duration);
  // Puts the control into a shown toplevel window.
  GtkWidget* ShowInWindow(ui::CefNativeControl& control, int width = 800, int height = 600);

  ui::FrameworkThread ui_thread_{"MainThread", ui::kThreadUI};
  std::unique_ptr<ui::UiMessageLoop> loop_;
  std::shared_ptr<MemorySchemeFactory> pages_ = std::make_shared<MemorySchemeFactory>();
  std::vector<GtkWidget*> windows_;
};

}  // namespace gtk_test
