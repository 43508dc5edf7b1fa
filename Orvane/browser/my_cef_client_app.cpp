/*
 * Thin overrides that hand the permission answer and the notification origin to the OwnPages value
 * fixed at construction.
 */
#include "Orvane/browser/my_cef_client_app.h"

void MyCefClientApp::OnRegisterCustomSchemes(ui::CustomSchemeRegistrar& registrar) const {
  registrar.AddCustomScheme("xpack");
  registrar.AddCustomScheme("elocal");
}

std::string MyCefClientApp::GetDialogTitle() const { return kProductTitle; }

// Decided by the main frame's URL alone.
bool MyCefClientApp::OnPermissionRequest(const std::string& main_frame_url) const {
  return own_pages_.IsOwnPage(main_frame_url);
}

std::string MyCefClientApp::NotificationOriginUrl() const { return own_pages_.OriginUrl(); }
