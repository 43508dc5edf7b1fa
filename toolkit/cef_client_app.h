#pragma once
// The program's browser application: what it tells the browser host about its
// custom schemes, the title of the page's JavaScript dialogs and which pages have their
// permissions (requests, queries, notifications). No GTK here. Its answers must depend
// only on what the app was made with, so any thread may ask; the browser host asks during
// its set-up (OnRegisterCustomSchemes) and on thread 0.

#include <string>
#include <vector>

namespace ui {

// Collects the program's own URL schemes. Each is registered with the browser as
// secure, CORS-enabled and local (fetch works on them, pages on them are secure
// contexts), before any page is loaded.
class CustomSchemeRegistrar {
 public:
  void AddCustomScheme(const std::string& scheme) { schemes_.push_back(scheme); }
  const std::vector<std::string>& schemes() const { return schemes_; }

 private:
  std::vector<std::string> schemes_;
};

class CefClientApp {
 public:
  virtual ~CefClientApp() = default;

  virtual void OnRegisterCustomSchemes(CustomSchemeRegistrar& /*registrar*/) const {}

  // Title of every alert, confirm, prompt and leave-page dialog of a page.
  virtual std::string GetDialogTitle() const { return {}; }

  // Whether the page the view's main frame shows (`main_frame_url`) has the page's
  // permissions: its requests (camera, microphone, notifications, location...) are
  // granted, its permission queries answered "granted" and its notifications shown;
  // else its requests are refused and its notifications closed unseen.
  virtual bool OnPermissionRequest(const std::string& /*main_frame_url*/) const { return false; }

  // A URL whose origin may show notifications from the start, in every web process:
  // the engine then never asks for it, and its pages read Notification.permission as
  // "granted". Empty for none. The engine keeps this per origin, so it holds for every
  // page of that origin; what each page is answered and shown stays OnPermissionRequest's.
  virtual std::string NotificationOriginUrl() const { return {}; }
};

}  // namespace ui
