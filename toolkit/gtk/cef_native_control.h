#pragma once
// The browser control over WebKitGTK. Its widget() is a GtkBox to place in a window;
// the browser view inside it is made on first use (LoadURL, RegisterCppFunc,
// CreateBrowser), so a control that only hosts another control's developer tools
// never makes a browser of its own. Thread 0 only: every member and the engine's signal
// handlers check it. CefManager must be initialised.
//
// The page side of the bridge (NimCefWebInstance, see bridge_script.h) is injected
// into every frame. Page calls of a registered native function run as a task on
// thread 0; calls of other names are answered kFunctionNotFound with the error flag.
// Calls from the main frame's bridge have the reply road (page_call_replies.h).
//
// Policies of the control: a download is never saved; a popup opens only when the
// event sink's OnBeforePopup says so; the dialog title comes from the CefManager's app,
// and so does, for the page the main frame shows, the answer to its permission requests
// and notification prompts, whether its permission queries read "granted", and whether
// its notifications are shown (by the engine, on the desktop's notification service).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "toolkit/cef_control.h"
#include "toolkit/native_functions.h"
#include "toolkit/page_call_replies.h"

namespace ui {

class CefNativeControl : public CefControl {
 public:
  CefNativeControl();
  ~CefNativeControl() override;
  CefNativeControl(const CefNativeControl&) = delete;
  CefNativeControl& operator=(const CefNativeControl&) = delete;

  GtkWidget* widget() const;

  // Makes the browser now; false when CefManager is not initialised.
  bool CreateBrowser();
  bool HasBrowser() const;
  WebKitWebView* web_view() const;
  // How long a closing page may take to run its leave handlers before its view goes.
  static constexpr guint kUnloadBoundSeconds = 5;

  // Closes the browser. Unless `force`, the page's leave-page handler may ask the user
  // first and the view stays when the user keeps the page. Then the page is left for
  // "about:blank", so its pagehide and unload handlers run (and their calls of native
  // functions arrive) while the view still exists; the view goes once that load has
  // finished, or after kUnloadBoundSeconds. A page that closes itself is closed so too.
  void CloseBrowser(bool force = false);

  void LoadURL(const std::string& url) override;
  // The URL the main frame shows: set when a load commits, not when it starts.
  std::string GetURL() const override;
  bool CallJSFunction(const std::string& function_name, const std::string& json_params,
                      CallJsFunctionCallback callback, const std::string& frame_name = "") override;
  PageCallId RunningPageCall() const override;
  PageCallRoad CallJSFunctionInReply(PageCallId page_call, const std::string& function_name,
                                     const std::string& json_params, const std::string& frame_name) override;
  bool RegisterCppFunc(const std::string& function_name, CppFunction function) override;
  void SetEventSink(CefControlEvent* sink) override;
  // Shows the developer tools inside `container` (another CefNativeControl); false
  // without a browser, without developer extras, or with another kind of container.
  bool AttachDevTools(CefControl* container) override;
  void DettachDevTools() override;
  bool IsAttachedDevTools() const override;
  std::string HostX11Display() const override;
  void BeginForeignDialog(std::uint32_t dialog) override;
  void EndForeignDialog() override;
  void GoBack() override;
  void GoForward() override;
  void Refresh() override;
  void SetFocus() override;

 private:
  struct Signals;

  void DestroyBrowser();
  // The window the control is placed in; null while it is in none.
  GtkWindow* HostWindow() const;
  void LeavePage();
  // Whether the app grants the permissions of the page the main frame shows.
  bool GrantsPermissions() const;
  void PlaceDevTools(WebKitWebInspector* inspector);
  void OnDevToolsClosed();

  GtkWidget* box_;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  MainFrameLoad main_frame_;
  NativeFunctionTable functions_;
  PageCallReplies replies_;
  bool leaving_ = false;  // closing: "about:blank" replaces the page
  guint leave_timeout_ = 0;
  CefControlEvent* sink_ = nullptr;
  CefNativeControl* dev_tools_container_ = nullptr;  // where this browser's tools are shown
  CefNativeControl* dev_tools_inspected_ = nullptr;  // whose tools this control shows
};

}  // namespace ui
