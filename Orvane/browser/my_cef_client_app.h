#pragma once
// The program's browser application: declares the schemes "xpack" and "elocal",
// titles the page's JavaScript dialogs with the product title, and gives the page's
// permissions (requests, queries, notifications) only to the program's own pages
// (own_pages.h). The engine grants notifications per origin, and every ".pack" page has
// the own pages' origin: it gets that grant too, but its prompts are refused and its
// notifications closed unseen.

#include <string>
#include <utility>

#include "Orvane/browser/own_pages.h"
#include "toolkit/cef_client_app.h"

// The product title: caption of the main window and title of the page's dialogs.
inline constexpr char kProductTitle[] = "Lumora AI开发者平台";

class MyCefClientApp : public ui::CefClientApp {
 public:
  explicit MyCefClientApp(OwnPages own_pages) : own_pages_(std::move(own_pages)) {}
  void OnRegisterCustomSchemes(ui::CustomSchemeRegistrar& registrar) const override;
  std::string GetDialogTitle() const override;
  bool OnPermissionRequest(const std::string& main_frame_url) const override;
  std::string NotificationOriginUrl() const override;

 private:
  const OwnPages own_pages_;
};
