#pragma once
// The program's browser application: what it tells the browser host about its
// custom schemes, the title of the page's JavaScript dialogs and which permission
// requests of a page are granted. No GTK here. Called on thread 0.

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

  // Whether a page's permission request (camera, microphone, notifications,
  // location...) is granted; `main_frame_url` is what the view's main frame shows.
  virtual bool OnPermissionRequest(const std::string& /*main_frame_url*/) const { return false; }
};

}  // namespace ui
