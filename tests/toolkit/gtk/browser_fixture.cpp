/*
 * Sets up browser tests. SetUp puts thread 0 on a GTK-driven loop, starts the browser host with
 * the test app and a cache in the test folder, and registers the in-memory factory for the "test"
 * scheme; TearDown destroys the shown windows and undoes the rest in reverse. The factory logs
 * every request and answers it from resources keyed by URL path. ShownNotifications listens to a
 * view's notification signal and uses a weak pointer to notice when the view is destroyed.
 */
#include "tests/toolkit/gtk/browser_fixture.h"

#include "tests/support/test_env.h"
#include "tests/toolkit/gtk/run_gtk_until.h"
#include "toolkit/thread_check.h"

namespace gtk_test {
namespace {

// "test:///page.html?x#y" -> "/page.html"
std::string PathOf(const std::string& url) {
  // With no ':' find gives npos, and npos + 1 wraps to 0, so the whole string is kept.
  std::string rest = url.substr(url.find(':') + 1);
  if (rest.starts_with("//")) rest = rest.substr(rest.find('/', 2) == std::string::npos ? rest.size() : rest.find('/', 2));
  return rest.substr(0, rest.find_first_of("?#"));
}

class TestHandler : public ui::SchemeHandler {
 public:
  explicit TestHandler(ui::SchemeResponse response) : response_(std::move(response)) {}
  void ProcessRequest(const ui::SchemeRequest&) override {}
  // Hands the response over by move; Create makes a new handler for each request.
  ui::SchemeResponse TakeResponse() override { return std::move(response_); }

 private:
  ui::SchemeResponse response_;
};

class TestApp : public ui::CefClientApp {
 public:
  void OnRegisterCustomSchemes(ui::CustomSchemeRegistrar& registrar) const override {
    registrar.AddCustomScheme("test");
  }
  std::string GetDialogTitle() const override { return kTestDialogTitle; }
  bool OnPermissionRequest(const std::string& main_frame_url) const override {
    return main_frame_url.find("grant") != std::string::npos;
  }
  std::string NotificationOriginUrl() const override { return "test://notify/"; }
};

}  // namespace

void MemorySchemeFactory::Add(const std::string& path, std::string body, std::string mime, int status) {
  std::lock_guard lock(mutex_);
  // operator[] creates the entry on first use, so adding a path again replaces its response.
  ui::SchemeResponse& response = resources_[path];
  response.status = status;
  response.mime_type = std::move(mime);
  response.body = std::move(body);
}

std::unique_ptr<ui::SchemeHandler> MemorySchemeFactory::Create(const ui::SchemeRequest& request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(request);
  // Requests are logged before the lookup, so misses show too; an unknown path gets a
  // default-constructed response.
  auto it = resources_.find(PathOf(request.url));
  return std::make_unique<TestHandler>(it == resources_.end() ? ui::SchemeResponse{} : it->second);
}

std::vector<ui::SchemeRequest> MemorySchemeFactory::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::shared_ptr<ui::CefClientApp> BrowserFixture::MakeApp() { return std::make_shared<TestApp>(); }

void BrowserFixture::SetUp() {
  loop_ = std::make_unique<ui::UiMessageLoop>(ui_thread_);
  ui::CefManager* manager = ui::CefManager::GetInstance();
  manager->SetCachePath(testsupport::TestDir() + "cache");
  ASSERT_TRUE(manager->Initialize("browser-test", MakeApp())) << "needs a display (xvfb-run)";
  manager->RegisterSchemeHandlerFactory("test", pages_);
}

void BrowserFixture::TearDown() {
  for (GtkWidget* window : windows_) gtk_widget_destroy(window);
  // Running the loop for 50 ms gives pending events from the destroyed windows a chance to be
  // handled before Shutdown.
  RunFor(std::chrono::milliseconds(50));
  ui::CefManager::GetInstance()->Shutdown();
  // The loop goes before the thread detaches, the reverse of SetUp's order.
  loop_.reset();
  ui_thread_.DetachCurrentThread();
}

bool BrowserFixture::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return RunGtkUntil(done, timeout);
}

void BrowserFixture::RunFor(std::chrono::milliseconds duration) {
  // A condition that never holds makes RunUntil run for the whole duration.
  RunUntil([] { return false; }, duration);
}

GtkWidget* BrowserFixture::ShowInWindow(ui::CefNativeControl& control, int width, int height) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_container_add(GTK_CONTAINER(window), control.widget());
  gtk_widget_show_all(window);
  windows_.push_back(window);
  return window;
}

ShownNotifications::ShownNotifications(WebKitWebView* view) : view_(view) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  // GObject sets view_ to null when the view is finalised, which the destructor checks before
  // disconnecting.
  g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
  handler_ = g_signal_connect(
      view_, "show-notification",
      G_CALLBACK(+[](WebKitWebView*, WebKitNotification* notification, gpointer data) -> gboolean {
        UI_REQUIRE_THREAD(ui::kThreadUI);
        // Returning TRUE marks the notification as handled, so nothing is actually shown.
        static_cast<ShownNotifications*>(data)->shown_.emplace_back(webkit_notification_get_title(notification),
                                                                   webkit_notification_get_body(notification));
        return TRUE;
      }),
      this);
}

ShownNotifications::~ShownNotifications() {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  if (!view_) return;
  g_signal_handler_disconnect(view_, handler_);
  g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
}

GtkWidget* BrowserFixture::FindToplevel(const char* name) {
  GtkWidget* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it; it = it->next) {
    GtkWidget* widget = GTK_WIDGET(it->data);
    // The scan keeps the last visible match, not the first.
    if (gtk_widget_get_visible(widget) && g_strcmp0(gtk_widget_get_name(widget), name) == 0) found = widget;
  }
  // Only the list is freed; the windows in it stay with GTK.
  g_list_free(toplevels);
  return found;
}

}  // namespace gtk_test
