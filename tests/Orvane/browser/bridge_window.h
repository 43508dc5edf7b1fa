#pragma once
// What the window tests of the page bridge share: the part of the main window that hands
// load ends to the bridge, and query values for the test pages' URLs. Thread 0 only.

#include <cctype>
#include <string>

#include "Orvane/browser/page_bridge.h"
#include "toolkit/cef_control.h"

namespace browser_test {

// The window's part: load ends go to the page bridge.
struct BridgeWindow : ui::CefControlEvent {
  BridgeWindow(PageBridge& bridge, ui::CefControl& control) : bridge(bridge), control(control) {}
  void OnLoadEnd(int) override { bridge.OnLoadEnd(&control); }
  PageBridge& bridge;
  ui::CefControl& control;
};

// `text` percent-encoded for a URL's query, keeping letters, digits and "/.-_".
inline std::string QueryValue(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
      encoded += static_cast<char>(c);
    } else {
      encoded += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return encoded;
}

}  // namespace browser_test
