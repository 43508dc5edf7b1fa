/*
 * Opens only http, https and mailto URLs through GIO's default handler for the scheme.
 */
#include "platform/open_url.h"

#include <gio/gio.h>

namespace platform {

bool IsSystemBrowserUrl(const std::string& url) {
  // A NUL inside the string would make c_str() end early, so the URL checked would differ from the
  // URL given.
  if (url.find('\0') != std::string::npos) return false;
  const char* scheme = g_uri_peek_scheme(url.c_str());  // lower case, or null when there is none
  return scheme && (g_str_equal(scheme, "http") || g_str_equal(scheme, "https") || g_str_equal(scheme, "mailto"));
}

bool OpenUrlInSystemBrowser(const std::string& url) {
  if (!IsSystemBrowserUrl(url)) return false;
  GError* error = nullptr;
  const bool opened = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
  if (error) g_error_free(error);
  return opened;
}

}  // namespace platform
