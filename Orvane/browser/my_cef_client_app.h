#pragma once
// The program's browser application: declares the schemes "xpack" and "elocal",
// titles the page's JavaScript dialogs with the product title, and grants the
// page's permission requests only to the program's own pages.

#include <string>

#include "toolkit/cef_client_app.h"

// The product title: caption of the main window and title of the page's dialogs.
inline constexpr char kProductTitle[] = "Lumora AI开发者平台";

class MyCefClientApp : public ui::CefClientApp {
 public:
  void OnRegisterCustomSchemes(ui::CustomSchemeRegistrar& registrar) const override;
  std::string GetDialogTitle() const override;
  bool OnPermissionRequest(const std::string& main_frame_url) const override;
};
