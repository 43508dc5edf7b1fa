#pragma once
// The browser host of the process: one WebKit web context shared by every browser
// control, the program's URL schemes, and the end of the UI loop once the last
// browser has closed.
//
// Threads: the set-up (SetCachePath, Initialize, RegisterSchemeHandlerFactory,
// SetDeveloperExtras) and Shutdown run on the process's first thread, which the program
// attaches as thread 0 only after its set-up and leaves before Shutdown; they check that
// thread. GetInstance and PostQuitMessage on any thread; everything else on thread 0
// (checked).
//
// Start-up:
//   auto* manager = ui::CefManager::GetInstance();
//   manager->SetCachePath(cache_folder);            // browser data in <cache>/CefLocalStorage
//   if (!manager->Initialize(app_name, std::make_shared<MyCefClientApp>(own_pages))) return;
//   manager->RegisterSchemeHandlerFactory("xpack", std::make_shared<XpackSchemeHandlerFactory>());
//   ... ui::UiMessageLoop loop(main_thread); make windows with ui::CefNativeControl; loop.Run();
//   manager->Shutdown();
// Shutdown of the window: CloseAllBrowsers(force, then_close_the_window), and from the
// window's end PostQuitMessage(0): the loop ends once no browser is left.

#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "toolkit/cef_client_app.h"
#include "toolkit/scheme_handler.h"

namespace ui {

class CefNativeControl;

class CefManager {
 public:
  static CefManager* GetInstance();

  // The browser's data folder: "CefLocalStorage" inside it holds the cache, local
  // storage, cookies and the other site data. Set before Initialize.
  void SetCachePath(const std::string& folder);

  // Initialises GTK when needed and makes the shared web context: language "zh-CN",
  // the app's schemes declared secure, CORS-enabled and local, downloads never saved,
  // and the app's notification origin (CefClientApp::NotificationOriginUrl) granted in
  // every web process.
  // False when there is no display, when it ran already, or without an app.
  bool Initialize(const std::string& app_name, std::shared_ptr<CefClientApp> app);
  bool IsInitialized() const;
  // Releases the web context; call after the UI loop has ended.
  void Shutdown();

  // Serves the scheme's requests through the factory (a second call replaces it).
  // False before Initialize.
  bool RegisterSchemeHandlerFactory(const std::string& scheme, std::shared_ptr<SchemeHandlerFactory> factory);

  // The web inspector and the page's "Inspect element" menu; off unless turned on.
  void SetDeveloperExtras(bool enabled);
  bool developer_extras() const;

  // Ends the running UI loop (UiMessageLoop) with this code once no browser is left.
  // Any thread.
  void PostQuitMessage(int exit_code);
  int exit_code() const;

  // Asks every live browser to close (CefNativeControl::CloseBrowser: unless `force`, the
  // page's leave-page handler may keep it). `when_all_closed` runs as a task on thread 0
  // once no browser is left; false (and it never runs) when none is open now.
  bool CloseAllBrowsers(bool force = false, std::function<void()> when_all_closed = nullptr);
  std::size_t browser_count() const;

  // For the browser controls.
  WebKitWebContext* web_context() const;
  WebKitSettings* web_settings() const;
  const CefClientApp* app() const;
  void AddBrowser(CefNativeControl* control, WebKitWebView* view);
  void RemoveBrowser(CefNativeControl* control);
  // The control whose browser is `view`, or null.
  CefNativeControl* FindBrowser(WebKitWebView* view) const;

 private:
  CefManager() = default;
  static void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer data);
  void QuitWhenNoBrowserIsLeft();

  std::string cache_path_;
  std::shared_ptr<CefClientApp> app_;
  WebKitWebContext* context_ = nullptr;
  WebKitSettings* settings_ = nullptr;
  std::map<std::string, std::shared_ptr<SchemeHandlerFactory>> factories_;
  std::map<CefNativeControl*, WebKitWebView*> browsers_;
  std::vector<std::function<void()>> when_all_closed_;
  bool quit_requested_ = false;
  int exit_code_ = 0;
};

}  // namespace ui
