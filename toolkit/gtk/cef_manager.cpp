/*
 * Keeps the one WebKit web context and settings object that every browser control in the process
 * shares, answers the program's custom URL schemes through registered factories, and ends the UI
 * loop once a quit was asked and no browser is left. Initialize builds the context and settings,
 * and RegisterSchemeHandlerFactory routes a scheme to OnSchemeRequest. OnSchemeRequest packs each
 * request into a SchemeJob, RunSchemeJob runs the handler on a GLib worker thread, and
 * FinishSchemeJob answers WebKit back on thread 0. Browser controls enter and leave browsers_
 * through AddBrowser and RemoveBrowser, and that map drives CloseAllBrowsers, the when-all-closed
 * callbacks and QuitWhenNoBrowserIsLeft.
 */
#include "toolkit/gtk/cef_manager.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>

#include <exception>
#include <vector>

#include "common/logging/logging.h"
#include "toolkit/gtk/cef_native_control.h"
#include "toolkit/gtk/ui_loop.h"
#include "toolkit/thread.h"
#include "toolkit/thread_check.h"

namespace ui {
namespace {

// One scheme request on its way: made on thread 0, processed on a GLib worker (no
// toolkit id), answered on thread 0.
struct SchemeJob {
  // Held by shared_ptr so that the factory outlives a later replacement in factories_, or Shutdown
  // clearing them, while the worker still uses it.
  std::shared_ptr<SchemeHandlerFactory> factory;
  SchemeRequest request;
  SchemeResponse response;
};

// Runs on a GLib worker thread and touches only the job, never the manager. Any std::exception
// from Create, ProcessRequest or TakeResponse is logged, and the page still gets an answer built
// from a default SchemeResponse.
void RunSchemeJob(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* job = static_cast<SchemeJob*>(data);
  try {
    std::unique_ptr<SchemeHandler> handler = job->factory->Create(job->request);
    handler->ProcessRequest(job->request);
    job->response = handler->TakeResponse();
  } catch (const std::exception& e) {
    ORV_LOG("error", "scheme handler failed: %s", e.what());
    job->response = SchemeResponse{};
  }
  // The boolean is never read. Completing the task makes GLib call FinishSchemeJob in the main
  // context that was current when OnSchemeRequest created the task, which is thread 0's.
  g_task_return_boolean(task, TRUE);
}

// `data` is the request reference taken in OnSchemeRequest and dropped at the end here. The job
// stays owned by the task and is deleted when the task goes.
void FinishSchemeJob(GObject*, GAsyncResult* result, gpointer data) {
  UI_REQUIRE_THREAD(kThreadUI);
  auto* request = static_cast<WebKitURISchemeRequest*>(data);
  auto* job = static_cast<SchemeJob*>(g_task_get_task_data(G_TASK(result)));
  SchemeResponse& response = job->response;

  // The body moves into the stream's bytes without a copy.
  auto* body = new std::string(std::move(response.body));
  // The free function deletes the heap string once the last reference to the bytes drops, which
  // happens when the stream is finished with them.
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer text) { delete static_cast<std::string*>(text); }, body);
  const auto length = static_cast<gint64>(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream holds its own reference to the bytes, so this one can go at once.
  g_bytes_unref(bytes);

  // `length` is the byte count of the body. For example, a 1234-byte body gives a stream length of
  // 1234 and, further down, a Content-Length header of 1234.
  WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
  webkit_uri_scheme_response_set_content_type(answer, response.mime_type.c_str());
  // The handler's headers go in first. The type and length set below replace any same-named
  // header, so a handler header "Content-Type: text/plain" with mime_type "text/html" ends up as
  // text/html.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  // The engine renders by the type set above, but the page reads these headers
  // (fetch().headers, blob().type, getResponseHeader): they must say the same.
  soup_message_headers_set_content_type(headers, response.mime_type.c_str(), nullptr);
  soup_message_headers_set_content_length(headers, length);
  webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, answer);
  // Drops this function's own references to the response and the stream.
  g_object_unref(answer);
  g_object_unref(stream);
  // Balances the g_object_ref from OnSchemeRequest's g_task_new call.
  g_object_unref(request);
}

// A download the page starts by itself is never saved.
void OnDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
  UI_REQUIRE_THREAD(kThreadUI);
  webkit_download_cancel(download);
}

// Each web process about to start learns the origin the app lets show notifications.
void OnInitializeNotificationPermissions(WebKitWebContext* context, gpointer) {
  UI_REQUIRE_THREAD(kThreadUI);
  // With no app, or an empty origin URL, nothing is granted and the context gets no list.
  const CefClientApp* app = CefManager::GetInstance()->app();
  const std::string url = app ? app->NotificationOriginUrl() : std::string();
  if (url.empty()) return;
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(url.c_str());
  GList* allowed = g_list_append(nullptr, origin);
  webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
  // g_list_free frees only the list nodes, so the origin is released on its own.
  g_list_free(allowed);
  webkit_security_origin_unref(origin);
}

}  // namespace

CefManager* CefManager::GetInstance() {
  // A function-local static is initialised once even under concurrent first calls, so any thread
  // may come first. The object is never deleted.
  static CefManager* manager = new CefManager;  // lives as long as the process
  return manager;
}

// Read only by Initialize, so a change after it has no effect.
void CefManager::SetCachePath(const std::string& folder) {
  UI_REQUIRE_FIRST_THREAD();
  cache_path_ = folder;
}

bool CefManager::Initialize(const std::string& app_name, std::shared_ptr<CefClientApp> app) {
  UI_REQUIRE_FIRST_THREAD();
  // A second call, or a call without an app, changes nothing.
  if (context_ || !app) return false;
  // Returns before app_ is taken, so the caller keeps its app and may call again.
  if (!gtk_init_check(nullptr, nullptr)) {
    ORV_LOG("error", "no display: the browser cannot start");
    return false;
  }
  if (!app_name.empty()) g_set_application_name(app_name.c_str());
  app_ = std::move(app);

  // For example, "/home/u/.cache/app" becomes "/home/u/.cache/app/CefLocalStorage", used for both
  // data and cache. An empty cache path gives an ephemeral manager whose site data lives only in
  // memory.
  const std::string data_folder = cache_path_.empty() ? std::string() : cache_path_ + "/CefLocalStorage";
  WebKitWebsiteDataManager* data_manager =
      data_folder.empty()
          ? webkit_website_data_manager_new_ephemeral()
          : webkit_website_data_manager_new("base-data-directory", data_folder.c_str(), "base-cache-directory",
                                            data_folder.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(data_manager);
  // The context holds its own reference to the data manager.
  g_object_unref(data_manager);

  webkit_web_context_set_sandbox_enabled(context_, FALSE);
  // WebKit takes a null-terminated array.
  const char* languages[] = {"zh-CN", nullptr};
  webkit_web_context_set_preferred_languages(context_, languages);
  g_signal_connect(context_, "download-started", G_CALLBACK(OnDownloadStarted), nullptr);
  g_signal_connect(context_, "initialize-notification-permissions", G_CALLBACK(OnInitializeNotificationPermissions),
                   nullptr);

  // The app names its schemes through the registrar. They are only declared here; a scheme is
  // answered once RegisterSchemeHandlerFactory is called for it.
  CustomSchemeRegistrar registrar;
  app_->OnRegisterCustomSchemes(registrar);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  for (const std::string& scheme : registrar.schemes()) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_local(security, scheme.c_str());
  }

  // In place of the browser switches the program relies on: cross-origin calls of
  // the page, file access from file pages, and media. Certificate errors and
  // insecure content stay blocked.
  settings_ = webkit_settings_new();
  webkit_settings_set_disable_web_security(settings_, TRUE);
  webkit_settings_set_allow_file_access_from_file_urls(settings_, TRUE);
  webkit_settings_set_enable_media_stream(settings_, TRUE);
  webkit_settings_set_enable_media(settings_, TRUE);
  webkit_settings_set_enable_mediasource(settings_, TRUE);
  webkit_settings_set_enable_webaudio(settings_, TRUE);
  webkit_settings_set_enable_webrtc(settings_, TRUE);
  webkit_settings_set_default_charset(settings_, "UTF-8");
  // A page that is left is never kept in a back/forward cache: its pagehide and unload
  // handlers always run, also when its browser closes.
  webkit_settings_set_enable_page_cache(settings_, FALSE);
  // Off until SetDeveloperExtras turns it on.
  webkit_settings_set_enable_developer_extras(settings_, FALSE);
  return true;
}

bool CefManager::IsInitialized() const {
  UI_REQUIRE_THREAD(kThreadUI);
  return context_ != nullptr;
}

void CefManager::Shutdown() {
  UI_REQUIRE_FIRST_THREAD();
  // Factories go first: a scheme request arriving after this finds no factory and is answered with
  // "not found".
  factories_.clear();
  if (settings_) g_object_unref(settings_);
  if (context_) g_object_unref(context_);
  // Nulling context_ makes IsInitialized false and lets Initialize run again.
  settings_ = nullptr;
  context_ = nullptr;
  app_.reset();
}

bool CefManager::RegisterSchemeHandlerFactory(const std::string& scheme,
                                              std::shared_ptr<SchemeHandlerFactory> factory) {
  UI_REQUIRE_FIRST_THREAD();
  if (!context_ || !factory) return false;
  // WebKit is told about a scheme only once. A later call only swaps the map entry, which
  // OnSchemeRequest reads per request, so new requests use the new factory while running jobs keep
  // the old one.
  const bool known = factories_.contains(scheme);
  factories_[scheme] = std::move(factory);
  if (!known) {
    // The heap copy of the scheme name is the callback's data, and the destroy notify deletes it
    // when WebKit drops the registration.
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &CefManager::OnSchemeRequest,
                                           new std::string(scheme),
                                           [](gpointer text) { delete static_cast<std::string*>(text); });
  }
  return true;
}

void CefManager::OnSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  UI_REQUIRE_THREAD(kThreadUI);
  CefManager* manager = GetInstance();
  // The scheme name comes from the registration's user data, so one callback serves every scheme.
  auto it = manager->factories_.find(*static_cast<std::string*>(data));
  auto* job = new SchemeJob;
  if (it != manager->factories_.end()) job->factory = it->second;
  job->request.url = webkit_uri_scheme_request_get_uri(request);
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
    if (CefNativeControl* control = manager->FindBrowser(view)) job->request.main_frame_url = control->GetURL();
    job->request.main_frame_load = job->request.url == (webkit_web_view_get_uri(view) ?: "");
  }
  // Reached when the scheme's factory is gone, for example after Shutdown.
  if (!job->factory) {
    delete job;
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no handler for this scheme");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The extra request reference is the callback data, released by FinishSchemeJob.
  GTask* task = g_task_new(nullptr, nullptr, FinishSchemeJob, g_object_ref(request));
  // The task owns the job from here and deletes it with itself.
  g_task_set_task_data(task, job, [](gpointer j) { delete static_cast<SchemeJob*>(j); });
  g_task_run_in_thread(task, RunSchemeJob);
  // The running task keeps its own reference until FinishSchemeJob has run.
  g_object_unref(task);
}

void CefManager::SetDeveloperExtras(bool enabled) {
  UI_REQUIRE_FIRST_THREAD();
  // Changes the shared settings object, so it affects every view built with it.
  if (settings_) webkit_settings_set_enable_developer_extras(settings_, enabled);
}

bool CefManager::developer_extras() const {
  UI_REQUIRE_THREAD(kThreadUI);
  return settings_ && webkit_settings_get_enable_developer_extras(settings_);
}

void CefManager::PostQuitMessage(int exit_code) {
  // Posting to thread 0 lets any thread call this. `this` is the never-deleted singleton.
  ThreadManager::PostTask(kThreadUI, [this, exit_code] {
    exit_code_ = exit_code;
    quit_requested_ = true;
    // Quits at once when no browser is open; otherwise RemoveBrowser retries as each browser goes.
    QuitWhenNoBrowserIsLeft();
  });
}

int CefManager::exit_code() const {
  UI_REQUIRE_THREAD(kThreadUI);
  return exit_code_;
}

bool CefManager::CloseAllBrowsers(bool force, std::function<void()> when_all_closed) {
  UI_REQUIRE_THREAD(kThreadUI);
  if (browsers_.empty()) return false;
  // Callbacks from several calls pile up, and all of them run when the map empties. If a page
  // refuses to close, its callback stays queued.
  if (when_all_closed) when_all_closed_.push_back(std::move(when_all_closed));
  std::vector<CefNativeControl*> controls;
  // The loop walks a copy, so browsers_ may change while browsers close.
  for (const auto& [control, view] : browsers_) controls.push_back(control);
  for (CefNativeControl* control : controls) control->CloseBrowser(force);
  return true;
}

std::size_t CefManager::browser_count() const {
  UI_REQUIRE_THREAD(kThreadUI);
  return browsers_.size();
}

WebKitWebContext* CefManager::web_context() const {
  UI_REQUIRE_THREAD(kThreadUI);
  return context_;
}

WebKitSettings* CefManager::web_settings() const {
  UI_REQUIRE_THREAD(kThreadUI);
  return settings_;
}

const CefClientApp* CefManager::app() const {
  UI_REQUIRE_THREAD(kThreadUI);
  return app_.get();
}

void CefManager::AddBrowser(CefNativeControl* control, WebKitWebView* view) {
  UI_REQUIRE_THREAD(kThreadUI);
  // One entry per control; adding the same control again replaces its view.
  browsers_[control] = view;
}

void CefManager::RemoveBrowser(CefNativeControl* control) {
  UI_REQUIRE_THREAD(kThreadUI);
  browsers_.erase(control);
  // Only the removal that empties the map posts the queued callbacks.
  if (browsers_.empty()) {
    // A view is being destroyed right now: its owners act once that is over.
    for (std::function<void()>& task : when_all_closed_) ThreadManager::PostTask(kThreadUI, std::move(task));
    when_all_closed_.clear();
  }
  QuitWhenNoBrowserIsLeft();
}

CefNativeControl* CefManager::FindBrowser(WebKitWebView* view) const {
  UI_REQUIRE_THREAD(kThreadUI);
  // A linear search, because the map is keyed by control, not by view.
  for (const auto& [control, browser_view] : browsers_) {
    if (browser_view == view) return control;
  }
  return nullptr;
}

void CefManager::QuitWhenNoBrowserIsLeft() {
  UI_REQUIRE_THREAD(kThreadUI);
  if (!quit_requested_ || !browsers_.empty()) return;
  // Cleared so that a later UI loop is not ended by an old request.
  quit_requested_ = false;
  UiMessageLoop::QuitCurrent();
}

}  // namespace ui
