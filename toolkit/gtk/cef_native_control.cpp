/*
 * Wraps one WebKitWebView in a GTK box and bridges it to native code. CreateBrowser builds a
 * per-control content manager with the bridge script, connects the Signals handlers with the
 * control as their data, and enters the control in CefManager. The "destroy" handler undoes all of
 * that, so every teardown path ends in gtk_widget_destroy. Page-to-native calls arrive as script
 * messages, are wrapped in a shared PendingReply and dispatched later as a task on thread 0
 * through replies_ and functions_. Native-to-page calls use WebKit's async JavaScript call, or
 * ride on a pending reply. Closing sets leaving_, loads about:blank so the page's leave handlers
 * run, and destroys the view after that load or after kUnloadBoundSeconds.
 */
#include "toolkit/gtk/cef_native_control.h"

#include <nlohmann/json.hpp>

#include "common/logging/logging.h"
#include "toolkit/gtk/bridge_script.h"
#include "toolkit/gtk/cef_manager.h"
#include "toolkit/gtk/js_dialog.h"
#include "toolkit/thread.h"
#include "toolkit/thread_check.h"

// Last: Xlib's macros (None, Status, Bool...) must not meet the headers above.
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace ui {
namespace {

// Compact output with non-ASCII kept as is; invalid UTF-8 is replaced instead of throwing. For
// example, Dump({{"e", false}, {"r", "ok"}}) gives {"e":false,"r":"ok"}.
std::string Dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Runs the owner's code from a GLib callback: an exception must not unwind through
// GLib's C frames, so it is logged and dropped here.
template <typename Function>
void RunFromGLib(const char* what, Function&& function) {
  try {
    function();
  } catch (const std::exception& e) {
    ORV_LOG("error", "%s failed: %s", what, e.what());
  } catch (...) {
    ORV_LOG("error", "%s failed", what);
  }
}

// The page's promise for one native call. Holders are the reply functions handed to
// the native function; once the last one is gone without a reply, WebKit answers
// "undefined" and the page's callback never runs.
class PendingReply {
 public:
  // Takes its own references to the reply and the JavaScript context, and gives them back through
  // Release.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  // May run on any thread, since reply functions can be dropped off thread 0.
  ~PendingReply() { Release(reply_, context_); }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // The result travels as a JSON string inside the reply. For example, Send(true, "bad") returns
  // {"e":true,"r":"bad"}.
  void Send(bool has_error, const std::string& result) { Return(Dump({{"e", has_error}, {"r", result}})); }

  // Has the page-side bridge call the page function in the frame, as a call into the
  // page does; false when the reply was used already.
  bool SendCall(const std::string& function_name, const std::string& json, const std::string& frame) {
    // For example, SendCall("onData", "[1]", "") returns {"c":["","onData","[1]"]}, in the order
    // frame, name, json.
    return Return(Dump({{"c", {frame, function_name, json}}}));
  }

 private:
  // WebKit objects are released on thread 0, wherever the last holder went.
  bool Return(const std::string& text) {
    // A WebKit reply can be answered once, so any later Send or SendCall is ignored.
    if (sent_) return false;
    sent_ = true;
    // Handed to the page as a plain string, which the page-side bridge parses.
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
    return true;
  }

  static void Release(WebKitScriptMessageReply* reply, JSCContext* context) {
    // Captures the raw pointers, so the lambda still works after the PendingReply is gone.
    auto release = [reply, context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    // When thread 0 cannot take the task, the references are dropped on the current thread
    // instead.
    if (ThreadManager::CurrentThreadId() == kThreadUI || !ThreadManager::PostTask(kThreadUI, release)) release();
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool sent_ = false;
};

// A missing or non-string item gives "". For example, index 1 of ["f", 5] gives "".
std::string ArrayItem(JSCValue* array, guint index) {
  JSCValue* item = jsc_value_object_get_property_at_index(array, index);
  std::string text;
  if (jsc_value_is_string(item)) {
    char* chars = jsc_value_to_string(item);
    text = chars;
    g_free(chars);
  }
  // The item is a new reference.
  g_object_unref(item);
  return text;
}

bool ArrayFlag(JSCValue* array, guint index) {
  JSCValue* item = jsc_value_object_get_property_at_index(array, index);
  // Only a real boolean true counts; "true" or 1 gives false.
  const bool flag = jsc_value_is_boolean(item) && jsc_value_to_boolean(item);
  g_object_unref(item);
  return flag;
}

// One call into the page; dropped silently when the control is gone by its end.
struct PageCallState {
  // Checked before `replies` is touched, because `replies` lives inside the control.
  std::weak_ptr<WeakFlag> owner;
  PageCallReplies* replies;  // the control's; alive while owner is
  PageCallReplies::DirectCallTicket ticket;
  CallJsFunctionCallback callback;
};

// `state` is freed on every return. The ticket is closed only while the control lives.
void OnPageCallFinished(GObject* view, GAsyncResult* result, gpointer data) {
  UI_REQUIRE_THREAD(kThreadUI);
  std::unique_ptr<PageCallState> state(static_cast<PageCallState*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (!state->owner.expired()) state->replies->DirectCallEnded(state->ticket);
  // Calls made without a callback, such as the direct path of CallJSFunctionInReply, just drop
  // their result.
  if (state->owner.expired() || !state->callback) {
    if (error) g_error_free(error);
    if (value) g_object_unref(value);
    return;
  }
  if (error) {
    // The callback gets has_error true and {"message": text}.
    const std::string message = Dump({{"message", error->message}});
    g_error_free(error);
    RunFromGLib("page call reply", [&] { state->callback(true, message); });
    return;
  }
  // A string result is passed as its text and any other value as JSON. For example, "ok" gives ok,
  // {a:1} gives {"a":1}, and a value with no JSON text gives null.
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
  const std::string json = text ? text : "null";
  g_free(text);
  g_object_unref(value);
  RunFromGLib("page call reply", [&] { state->callback(false, json); });
}

// GVariant "s" strings must be valid UTF-8, so other text is refused before it gets there.
bool IsUtf8(const std::string& text) { return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr); }

// What a closing view loads in place of its page, so that the page is really left.
constexpr char kLeftPageUrl[] = "about:blank";

}  // namespace

// GObject signal handlers; `data` is the control.
struct CefNativeControl::Signals {
  // The message is expected as [name, params, takes_calls]; anything else leaves the name and
  // params empty.
  static gboolean ScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer data) {
    UI_REQUIRE_THREAD(kThreadUI);
    auto* self = static_cast<CefNativeControl*>(data);
    std::string name, params;
    bool takes_calls = false;  // the main frame's bridge can take calls into the page in replies
    if (jsc_value_is_array(value)) {
      name = ArrayItem(value, 0);
      params = ArrayItem(value, 1);
      takes_calls = ArrayFlag(value, 2);
    }
    // Shared by both reply functions. When the last of them goes without an answer, the reply is
    // released.
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    ReportResultFunction reply_function = [pending](bool has_error, const std::string& result) {
      // The reply function may be called from any thread; off thread 0 the answer is posted there,
      // with the result copied.
      if (ThreadManager::CurrentThreadId() == kThreadUI) {
        pending->Send(has_error, result);
      } else {
        ThreadManager::PostTask(kThreadUI, [pending, has_error, result] { pending->Send(has_error, result); });
      }
    };
    PageCallReplies::ReplyCall reply_call;
    // Without the flag, reply_call stays empty, so no call into the page can ride on this reply.
    if (takes_calls) {
      reply_call = [pending](const std::string& function_name, const std::string& json, const std::string& frame) {
        return pending->SendCall(function_name, json, frame);
      };
    }
    // Dispatched as a task, never inside the engine's signal: a native function may run
    // a modal dialog.
    ThreadManager::PostTask(kThreadUI, self->ToWeakCallback([self, name, params, reply_function, reply_call] {
      // The function is looked up when the task runs, not when the message arrived.
      self->replies_.Dispatch(self->functions_.Find(name), params, reply_function, reply_call);
    }));
    // TRUE keeps the reply open to be answered later through `pending`.
    return TRUE;
  }

  static void LoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    UI_REQUIRE_THREAD(kThreadUI);
    auto* self = static_cast<CefNativeControl*>(data);
    if (self->leaving_) {
      // The view keeps showing, for the bridge, the page it is leaving. Native calls the
      // page's leave handlers made are queued on thread 0 by now: the view goes after them.
      if (event == WEBKIT_LOAD_FINISHED && g_strcmp0(webkit_web_view_get_uri(view), kLeftPageUrl) == 0) {
        ThreadManager::PostTask(kThreadUI, self->ToWeakCallback([self] { self->DestroyBrowser(); }));
      }
      // While leaving, no load event reaches main_frame_ or the sink.
      return;
    }
    switch (event) {
      case WEBKIT_LOAD_STARTED:
        self->main_frame_.Started();
        break;
      case WEBKIT_LOAD_COMMITTED:
        self->main_frame_.Committed(webkit_web_view_get_uri(view) ?: "");
        break;
      case WEBKIT_LOAD_FINISHED:
        if (self->main_frame_.ShowsLoadedPage() && self->sink_) {
          // Stays 0 when the view has no main resource or response.
          int status = 0;
          if (WebKitWebResource* resource = webkit_web_view_get_main_resource(view)) {
            if (WebKitURIResponse* response = webkit_web_resource_get_response(resource)) {
              status = static_cast<int>(webkit_uri_response_get_status_code(response));
            }
          }
          RunFromGLib("load end", [&] { self->sink_->OnLoadEnd(status); });
        }
        break;
      case WEBKIT_LOAD_REDIRECTED:
        break;
    }
  }

  static void UriChanged(WebKitWebView* view, GParamSpec*, gpointer data) {
    UI_REQUIRE_THREAD(kThreadUI);
    auto* self = static_cast<CefNativeControl*>(data);
    // Not while leaving, so about:blank is never reported.
    if (self->sink_ && !self->leaving_) {
      RunFromGLib("URL change", [&] { self->sink_->OnUrlChange(webkit_web_view_get_uri(view) ?: ""); });
    }
  }

  static void TitleChanged(WebKitWebView* view, GParamSpec*, gpointer data) {
    UI_REQUIRE_THREAD(kThreadUI);
    auto* self = static_cast<CefNativeControl*>(data);
    if (self->sink_ && !self->leaving_) {
      RunFromGLib("title change", [&] { self->sink_->OnTitleChange(webkit_web_view_get_title(view) ?: ""); });
    }
  }

  static GtkWidget* Create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
    UI_REQUIRE_THREAD(kThreadUI);
    auto* self = static_cast<CefNativeControl*>(data);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const std::string url = webkit_uri_request_get_uri(request) ?: "";
    bool allowed = false;
    // If the sink is missing or OnBeforePopup throws, `allowed` stays false and the popup is
    // refused.
    if (self->sink_) {
      RunFromGLib("popup decision", [&] {
        allowed = self->sink_->OnBeforePopup(url, webkit_navigation_action_is_user_gesture(action));
      });
    }
    // Null tells WebKit that no new view is made.
    if (!allowed) return nullptr;
    // A popup has its own window and no native bridge.
    GtkWidget* popup = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", view, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(window), popup);
    // The window is shown only once the engine says the popup is ready.
    g_signal_connect(popup, "ready-to-show", G_CALLBACK(PopupReadyToShow), window);
    // The page's window.close() destroys the GTK window, and the popup view with it.
    g_signal_connect_swapped(popup, "close", G_CALLBACK(gtk_widget_destroy), window);
    return popup;
  }

  static void PopupReadyToShow(WebKitWebView* popup, gpointer window) {
    UI_REQUIRE_THREAD(kThreadUI);
    GdkRectangle geometry{0, 0, 0, 0};
    webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(popup), &geometry);
    // Sizes come from the page's window.open features. For example, "width=400,height=300" gives a
    // 400x300 window; a missing size keeps GTK's default.
    if (geometry.width > 0 && geometry.height > 0) {
      gtk_window_set_default_size(GTK_WINDOW(window), geometry.width, geometry.height);
    }
    gtk_widget_show_all(GTK_WIDGET(window));
  }

  static gboolean DecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer) {
    UI_REQUIRE_THREAD(kThreadUI);
    // What the engine cannot show would become a download; those are never saved.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE &&
        !webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // FALSE leaves navigation and new-window decisions to the engine.
    return FALSE;
  }

  static gboolean PermissionRequest(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
    UI_REQUIRE_THREAD(kThreadUI);
    // Every kind of request is allowed or denied as one, judged by the app from the main frame's
    // URL.
    if (static_cast<CefNativeControl*>(data)->GrantsPermissions()) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
    return TRUE;
  }

  // A granted page's permissions all read "granted"; the engine answers for the others.
  static gboolean QueryPermissionState(WebKitWebView*, WebKitPermissionStateQuery* query, gpointer data) {
    UI_REQUIRE_THREAD(kThreadUI);
    // FALSE lets the engine answer.
    if (!static_cast<CefNativeControl*>(data)->GrantsPermissions()) return FALSE;
    webkit_permission_state_query_finish(query, WEBKIT_PERMISSION_STATE_GRANTED);
    return TRUE;
  }

  // The page's notification prompt, from the bridge script.
  static gboolean NotificationPermission(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                         gpointer data) {
    UI_REQUIRE_THREAD(kThreadUI);
    // Answered at once, in the same signal.
    const char* state = static_cast<CefNativeControl*>(data)->GrantsPermissions() ? "granted" : "denied";
    JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), state);
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
  }

  // A granted page's notification goes on to the engine, which shows it on the desktop;
  // any other is closed unseen (the page gets its "close" event).
  static gboolean ShowNotification(WebKitWebView*, WebKitNotification* notification, gpointer data) {
    UI_REQUIRE_THREAD(kThreadUI);
    if (static_cast<CefNativeControl*>(data)->GrantsPermissions()) return FALSE;
    webkit_notification_close(notification);
    return TRUE;
  }

  static gboolean ScriptDialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) {
    UI_REQUIRE_THREAD(kThreadUI);
    if (static_cast<CefNativeControl*>(data)->leaving_) {
      // Nobody is there to answer: the page gets "cancel" at once, and may leave.
      if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
        // Confirming lets the leave go ahead. TRUE below stops the engine from showing any dialog.
        webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
      }
      return TRUE;
    }
    const CefClientApp* app = CefManager::GetInstance()->app();
    // The title is empty when there is no app.
    ShowScriptDialog(view, dialog, app ? app->GetDialogTitle() : std::string());
    return TRUE;
  }

  // The page agreed to close, or closed itself.
  static void Close(WebKitWebView*, gpointer data) {
    UI_REQUIRE_THREAD(kThreadUI);
    auto* self = static_cast<CefNativeControl*>(data);
    // A second "close" during leaving is ignored.
    if (self->leaving_) return;
    // The sink hears of it before the page is left.
    if (self->sink_) RunFromGLib("page closing", [&] { self->sink_->OnPageClosing(); });
    self->LeavePage();
  }

  static gboolean LeaveTimedOut(gpointer data) {
    UI_REQUIRE_THREAD(kThreadUI);
    auto* self = static_cast<CefNativeControl*>(data);
    // Cleared first, so that Destroyed does not remove this source a second time.
    self->leave_timeout_ = 0;
    ORV_LOG("error", "a closing page did not finish its leave handlers within %u s", kUnloadBoundSeconds);
    self->DestroyBrowser();
    return G_SOURCE_REMOVE;
  }

  // Handlers are disconnected first, so none runs on a half-torn control. leaving_ is reset so
  // that a later CreateBrowser starts fresh. RemoveBrowser comes last because it may post the
  // when-all-closed callbacks and quit the loop.
  static void Destroyed(GtkWidget* view, gpointer data) {
    UI_REQUIRE_THREAD(kThreadUI);
    auto* self = static_cast<CefNativeControl*>(data);
    g_signal_handlers_disconnect_by_data(view, self);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_inspector(WEBKIT_WEB_VIEW(view)), self);
    g_signal_handlers_disconnect_by_data(self->content_, self);
    g_clear_object(&self->content_);
    self->view_ = nullptr;
    self->main_frame_.Closed();
    // Pending page calls go with the view.
    self->replies_.Clear();
    self->leaving_ = false;
    if (self->leave_timeout_) g_source_remove(self->leave_timeout_);
    self->leave_timeout_ = 0;
    // This view's inspector was hosted by another control, so both links are undone.
    if (self->dev_tools_container_) self->OnDevToolsClosed();
    CefManager::GetInstance()->RemoveBrowser(self);
  }

  static gboolean InspectorShown(WebKitWebInspector* inspector, gpointer data) {
    UI_REQUIRE_THREAD(kThreadUI);
    auto* self = static_cast<CefNativeControl*>(data);
    // Connected to both "attach" and "open-window": with a container set, the inspector goes into
    // it, whatever the engine asked.
    if (!self->dev_tools_container_) return FALSE;  // opened from the page's menu: the engine places it
    self->PlaceDevTools(inspector);
    return TRUE;
  }

  static void InspectorClosed(WebKitWebInspector*, gpointer data) {
    UI_REQUIRE_THREAD(kThreadUI);
    static_cast<CefNativeControl*>(data)->OnDevToolsClosed();
  }
};

// ref_sink gives the control its own reference to the box, whether or not a parent holds it. The
// destructor destroys it and then drops that reference.
CefNativeControl::CefNativeControl() : box_(GTK_WIDGET(g_object_ref_sink(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0)))) {
  UI_REQUIRE_THREAD(kThreadUI);
}

CefNativeControl::~CefNativeControl() {
  UI_REQUIRE_THREAD(kThreadUI);
  // First closes the inspector this control hosts for another control, then destroys this
  // control's own view, whose "destroy" handler unregisters it.
  if (dev_tools_inspected_) dev_tools_inspected_->DettachDevTools();
  DestroyBrowser();
  gtk_widget_destroy(box_);
  g_object_unref(box_);
}

GtkWidget* CefNativeControl::widget() const {
  UI_REQUIRE_THREAD(kThreadUI);
  return box_;
}

bool CefNativeControl::HasBrowser() const {
  UI_REQUIRE_THREAD(kThreadUI);
  return view_ != nullptr;
}

WebKitWebView* CefNativeControl::web_view() const {
  UI_REQUIRE_THREAD(kThreadUI);
  return view_;
}

std::string CefNativeControl::GetURL() const {
  UI_REQUIRE_THREAD(kThreadUI);
  return main_frame_.url();
}

PageCallId CefNativeControl::RunningPageCall() const {
  UI_REQUIRE_THREAD(kThreadUI);
  return replies_.running();
}

void CefNativeControl::SetEventSink(CefControlEvent* sink) {
  UI_REQUIRE_THREAD(kThreadUI);
  sink_ = sink;
}

bool CefNativeControl::IsAttachedDevTools() const {
  UI_REQUIRE_THREAD(kThreadUI);
  return dev_tools_container_ != nullptr;
}

bool CefNativeControl::CreateBrowser() {
  UI_REQUIRE_THREAD(kThreadUI);
  // Calling it again with a view already made changes nothing.
  if (view_) return true;
  CefManager* manager = CefManager::GetInstance();
  if (!manager->IsInitialized()) return false;

  // One content manager per control, so the bridge script and message handlers belong to this view
  // alone.
  content_ = webkit_user_content_manager_new();
  // Injected into every frame at document start, so the bridge exists before the page's own
  // scripts run.
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeUserScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  // The detail after "::" limits the signal to this handler name.
  const std::string signal = std::string("script-message-with-reply-received::") + kBridgeMessageHandler;
  g_signal_connect(content_, signal.c_str(), G_CALLBACK(Signals::ScriptMessage), this);
  // A null world name means the page's default script world.
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kBridgeMessageHandler, nullptr);
  const std::string permission = std::string("script-message-with-reply-received::") + kNotificationPermissionHandler;
  g_signal_connect(content_, permission.c_str(), G_CALLBACK(Signals::NotificationPermission), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kNotificationPermissionHandler,
                                                                         nullptr);

  // Context and settings are the manager's shared ones.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", manager->web_context(),
                                       "user-content-manager", content_, "settings", manager->web_settings(),
                                       nullptr));
  g_signal_connect(view_, "load-changed", G_CALLBACK(Signals::LoadChanged), this);
  g_signal_connect(view_, "notify::uri", G_CALLBACK(Signals::UriChanged), this);
  g_signal_connect(view_, "notify::title", G_CALLBACK(Signals::TitleChanged), this);
  g_signal_connect(view_, "create", G_CALLBACK(Signals::Create), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(Signals::DecidePolicy), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(Signals::PermissionRequest), this);
  g_signal_connect(view_, "query-permission-state", G_CALLBACK(Signals::QueryPermissionState), this);
  g_signal_connect(view_, "show-notification", G_CALLBACK(Signals::ShowNotification), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(Signals::ScriptDialog), this);
  g_signal_connect(view_, "close", G_CALLBACK(Signals::Close), this);
  g_signal_connect(view_, "destroy", G_CALLBACK(Signals::Destroyed), this);
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
  g_signal_connect(inspector, "attach", G_CALLBACK(Signals::InspectorShown), this);
  g_signal_connect(inspector, "open-window", G_CALLBACK(Signals::InspectorShown), this);
  g_signal_connect(inspector, "closed", G_CALLBACK(Signals::InspectorClosed), this);

  // Expands to fill the box.
  gtk_box_pack_start(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_widget_show(GTK_WIDGET(view_));
  manager->AddBrowser(this, view_);
  return true;
}

void CefNativeControl::DestroyBrowser() {
  UI_REQUIRE_THREAD(kThreadUI);
  // With no view, nothing happens.
  if (view_) gtk_widget_destroy(GTK_WIDGET(view_));  // "destroy" cleans up
}

void CefNativeControl::CloseBrowser(bool force) {
  UI_REQUIRE_THREAD(kThreadUI);
  // A second call while leaving, or a call with no view, changes nothing.
  if (!view_ || leaving_) return;
  if (force) {
    LeavePage();
  } else {
    // Unless forced, the page's before-unload handler may refuse, and then nothing follows.
    webkit_web_view_try_close(view_);  // "close" follows when the page agrees
  }
}

void CefNativeControl::LeavePage() {
  UI_REQUIRE_THREAD(kThreadUI);
  if (!view_ || leaving_) return;
  // Set before the load, so every load and dialog signal from here on takes the leaving path.
  leaving_ = true;
  // Not g_timeout_add_seconds: it rounds to whole seconds and may fire up to one early.
  leave_timeout_ = g_timeout_add(kUnloadBoundSeconds * 1000, Signals::LeaveTimedOut, this);
  webkit_web_view_load_uri(view_, kLeftPageUrl);
}

bool CefNativeControl::GrantsPermissions() const {
  UI_REQUIRE_THREAD(kThreadUI);
  const CefClientApp* app = CefManager::GetInstance()->app();
  // Decided anew on each call from the main frame's current URL; with no app, nothing is granted.
  return app && app->OnPermissionRequest(main_frame_.url());
}

void CefNativeControl::LoadURL(const std::string& url) {
  UI_REQUIRE_THREAD(kThreadUI);
  // Makes the browser on first use.
  if (CreateBrowser()) webkit_web_view_load_uri(view_, url.c_str());
}

bool CefNativeControl::CallJSFunction(const std::string& function_name, const std::string& json_params,
                                      CallJsFunctionCallback callback, const std::string& frame_name) {
  UI_REQUIRE_THREAD(kThreadUI);
  // On false the callback is never called.
  if (!view_ || !IsUtf8(function_name) || !IsUtf8(json_params) || !IsUtf8(frame_name)) return false;
  // The bridge dispatch body reads these three named arguments.
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert(&arguments, "frame", "s", frame_name.c_str());
  g_variant_dict_insert(&arguments, "name", "s", function_name.c_str());
  g_variant_dict_insert(&arguments, "json", "s", json_params.c_str());
  // -1 means the body is NUL-terminated.
  webkit_web_view_call_async_javascript_function(
      view_, kBridgeDispatchBody, -1, g_variant_dict_end(&arguments), nullptr, nullptr, nullptr, OnPageCallFinished,
      new PageCallState{GetWeakFlag(), &replies_, replies_.DirectCallStarted(), std::move(callback)});
  return true;
}

PageCallRoad CefNativeControl::CallJSFunctionInReply(PageCallId page_call, const std::string& function_name,
                                                     const std::string& json_params, const std::string& frame_name) {
  UI_REQUIRE_THREAD(kThreadUI);
  if (!view_ || !IsUtf8(function_name) || !IsUtf8(json_params) || !IsUtf8(frame_name)) {
    return PageCallRoad::kNotCalled;
  }
  // The call rides on the reply of `page_call` when replies_ can still send it. Otherwise it is
  // made as a direct call with no callback.
  if (replies_.TryReply(page_call, function_name, json_params, frame_name)) return PageCallRoad::kInReply;
  return CallJSFunction(function_name, json_params, nullptr, frame_name) ? PageCallRoad::kDirect
                                                                         : PageCallRoad::kNotCalled;
}

bool CefNativeControl::RegisterCppFunc(const std::string& function_name, CppFunction function) {
  UI_REQUIRE_THREAD(kThreadUI);
  // The browser is made so that the page has its bridge.
  return functions_.Register(function_name, std::move(function)) && CreateBrowser();
}

bool CefNativeControl::AttachDevTools(CefControl* container) {
  UI_REQUIRE_THREAD(kThreadUI);
  auto* native = dynamic_cast<CefNativeControl*>(container);
  // The container must be another CefNativeControl, and developer extras must be on.
  if (!view_ || !native || native == this || !CefManager::GetInstance()->developer_extras()) return false;
  // Already attached: true only for the same container; the inspector is never moved to another.
  if (dev_tools_container_) return dev_tools_container_ == native;
  dev_tools_container_ = native;
  native->dev_tools_inspected_ = this;
  // Showing makes the engine emit "attach" or "open-window", which leads to PlaceDevTools.
  webkit_web_inspector_show(webkit_web_view_get_inspector(view_));
  return true;
}

void CefNativeControl::PlaceDevTools(WebKitWebInspector* inspector) {
  UI_REQUIRE_THREAD(kThreadUI);
  GtkWidget* inspector_view = GTK_WIDGET(webkit_web_inspector_get_web_view(inspector));
  // Moved into the container's box from wherever the engine put it. If it is already there, it is
  // only shown.
  if (gtk_widget_get_parent(inspector_view) != dev_tools_container_->box_) {
    if (GtkWidget* parent = gtk_widget_get_parent(inspector_view)) {
      gtk_container_remove(GTK_CONTAINER(parent), inspector_view);
    }
    gtk_box_pack_start(GTK_BOX(dev_tools_container_->box_), inspector_view, TRUE, TRUE, 0);
  }
  gtk_widget_show(inspector_view);
  if (sink_) RunFromGLib("developer tools change", [&] { sink_->OnDevToolsStateChange(true); });
}

void CefNativeControl::DettachDevTools() {
  UI_REQUIRE_THREAD(kThreadUI);
  // Closing the inspector emits "closed", which ends in OnDevToolsClosed.
  if (view_ && dev_tools_container_) webkit_web_inspector_close(webkit_web_view_get_inspector(view_));
}

void CefNativeControl::OnDevToolsClosed() {
  UI_REQUIRE_THREAD(kThreadUI);
  if (!dev_tools_container_) return;
  // Both links are cleared together, so neither control points at the other afterwards.
  dev_tools_container_->dev_tools_inspected_ = nullptr;
  dev_tools_container_ = nullptr;
  if (sink_) RunFromGLib("developer tools change", [&] { sink_->OnDevToolsStateChange(false); });
}

GtkWindow* CefNativeControl::HostWindow() const {
  UI_REQUIRE_THREAD(kThreadUI);
  GtkWidget* top = gtk_widget_get_toplevel(box_);
  // Null while the box is not inside a window, since the toplevel of an unparented widget is the
  // widget itself.
  return gtk_widget_is_toplevel(top) && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}

std::string CefNativeControl::HostX11Display() const {
  UI_REQUIRE_THREAD(kThreadUI);
  GdkDisplay* display = gtk_widget_get_display(box_);
  // Empty on a display that is not X11.
  const char* name = GDK_IS_X11_DISPLAY(display) ? gdk_display_get_name(display) : nullptr;
  return name ? name : "";
}

void CefNativeControl::BeginForeignDialog(std::uint32_t dialog) {
  UI_REQUIRE_THREAD(kThreadUI);
  GtkWindow* host = HostWindow();
  if (!host) return;
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(host));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(host));
  if (window && GDK_IS_X11_DISPLAY(display)) {
    // The dialog belongs to another program and may be gone already.
    gdk_x11_display_error_trap_push(display);
    XSetTransientForHint(GDK_DISPLAY_XDISPLAY(display), dialog, GDK_WINDOW_XID(window));
    // The flush makes any X error arrive while the trap is still pushed.
    gdk_display_flush(display);
    gdk_x11_display_error_trap_pop_ignored(display);
  }
  // The host is disabled even when the dialog could not be tied to it. EndForeignDialog enables it
  // again.
  gtk_widget_set_sensitive(GTK_WIDGET(host), FALSE);
}

void CefNativeControl::EndForeignDialog() {
  UI_REQUIRE_THREAD(kThreadUI);
  GtkWindow* host = HostWindow();
  if (!host) return;
  gtk_widget_set_sensitive(GTK_WIDGET(host), TRUE);
  // Brings the host window back to the front.
  gtk_window_present(host);
}

void CefNativeControl::GoBack() {
  UI_REQUIRE_THREAD(kThreadUI);
  // Navigation does nothing without a view.
  if (view_) webkit_web_view_go_back(view_);
}

void CefNativeControl::GoForward() {
  UI_REQUIRE_THREAD(kThreadUI);
  if (view_) webkit_web_view_go_forward(view_);
}

void CefNativeControl::Refresh() {
  UI_REQUIRE_THREAD(kThreadUI);
  if (view_) webkit_web_view_reload(view_);
}

void CefNativeControl::SetFocus() {
  UI_REQUIRE_THREAD(kThreadUI);
  if (view_) gtk_widget_grab_focus(GTK_WIDGET(view_));
}

}  // namespace ui
