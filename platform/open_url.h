#pragma once
// Opening a URL with the desktop's default handler (the system browser for web pages).

#include <string>

namespace platform {

// True for URLs whose scheme (ASCII case-insensitive) is http, https or mailto.
bool IsSystemBrowserUrl(const std::string& url);

// Hands the URL to the desktop's default handler for its scheme (no shell involved).
// Only http, https and mailto URLs are opened; false for others and when no handler
// could be started.
bool OpenUrlInSystemBrowser(const std::string& url);

}  // namespace platform
