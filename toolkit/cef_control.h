#pragma once
// The browser control as the program's own code sees it: load pages, call into the
// page, register native functions the page can call, and receive browser events.
// Two implementations: the real one over WebKitGTK (toolkit/gtk) and a fake for tests.

#include <cstdint>
#include <functional>
#include <string>

#include "toolkit/weak_callback.h"

namespace ui {

// Reply to a native function call: (has_error, result text).
using ReportResultFunction = std::function<void(bool has_error, const std::string& result)>;
// A native function the page can call: (parameter text, reply).
using CppFunction = std::function<void(const std::string& params, ReportResultFunction reply)>;
// Reply of the page to a call into it: (has_error, JSON text of the result).
using CallJsFunctionCallback = std::function<void(bool has_error, const std::string& json_result)>;

// One call of a native function by the page, while its message is open (page_call_replies.h);
// 0 stands for none.
using PageCallId = std::uint64_t;

// How a call into the page travelled.
enum class PageCallRoad {
  kNotCalled,  // there is no browser to call
  kDirect,     // as a call of its own
  kInReply,    // in the reply to the page call it answers
};

// Browser events the window reacts to. Every operation has a harmless default.
class CefControlEvent {
 public:
  virtual ~CefControlEvent() = default;
  // The main frame finished loading.
  virtual void OnLoadEnd(int /*http_status_code*/) {}
  virtual void OnTitleChange(const std::string& /*title*/) {}
  virtual void OnUrlChange(const std::string& /*url*/) {}
  // A new window was asked for. True lets the popup open as its own window.
  virtual bool OnBeforePopup(const std::string& /*target_url*/, bool /*user_gesture*/) { return false; }
  virtual void OnDevToolsStateChange(bool /*attached*/) {}
  // The page agreed to close (its leave-page handler did not keep it) or closed itself:
  // its unload handlers run now, and the browser goes after them.
  virtual void OnPageClosing() {}
};

// Held by its window; others keep a pointer with its weak flag (SupportWeakCallback)
// and check the flag before use.
class CefControl : public SupportWeakCallback {
 public:
  static constexpr const char* kFunctionNotFound = R"({"message":"Function does not exist."})";

  virtual void LoadURL(const std::string& url) = 0;
  virtual std::string GetURL() const = 0;

  // Calls the page function `function_name` registered by the page in the frame
  // named `frame_name` (empty: the main frame) with the JSON text as its argument.
  // False when there is no browser to call.
  virtual bool CallJSFunction(const std::string& function_name, const std::string& json_params,
                              CallJsFunctionCallback callback, const std::string& frame_name = "") = 0;

  // The page call whose native function runs now (thread 0); 0 outside such a run.
  virtual PageCallId RunningPageCall() const = 0;
  // Calls the page function as CallJSFunction does, without waiting for its result: in
  // the reply to page call `page_call` when the reply road allows it (page_call_replies.h),
  // otherwise directly. Thread 0.
  virtual PageCallRoad CallJSFunctionInReply(PageCallId page_call, const std::string& function_name,
                                             const std::string& json_params, const std::string& frame_name) = 0;

  // Registers a native function for the page; it runs on thread 0. Calls of names
  // never registered are answered kFunctionNotFound with the error flag.
  virtual bool RegisterCppFunc(const std::string& function_name, CppFunction function) = 0;

  virtual void SetEventSink(CefControlEvent* sink) = 0;

  // Shows the developer tools inside `container`; false when they cannot be shown.
  virtual bool AttachDevTools(CefControl* container) = 0;
  virtual void DettachDevTools() = 0;
  virtual bool IsAttachedDevTools() const = 0;

  // The top-level window that holds the control, towards another program's window that
  // acts as its dialog. Thread 0.
  // The X11 display of that window (as in $DISPLAY); empty when it is not on X11.
  virtual std::string HostX11Display() const = 0;
  // Makes the X11 window `dialog` transient for the top-level window, and the top-level
  // window insensitive until EndForeignDialog.
  virtual void BeginForeignDialog(std::uint32_t dialog) = 0;
  // Makes the top-level window sensitive again and brings it to the front.
  virtual void EndForeignDialog() = 0;

  virtual void GoBack() = 0;
  virtual void GoForward() = 0;
  virtual void Refresh() = 0;
  virtual void SetFocus() = 0;
};

}  // namespace ui
