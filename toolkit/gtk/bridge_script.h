#pragma once
// The page side of the native bridge, injected into every frame at document start.
//
// It defines the read-only object NimCefWebInstance:
//   NimCefWebInstance.call(name, [argument,] callback)
//       calls the native function `name` with JSON.stringify(argument) as its
//       parameter text; callback(error, result) gets the reply: on success error is
//       null and result the reply (parsed when it is JSON), on failure error holds it.
//       A native function may never reply; the callback then never runs.
//   NimCefWebInstance.register(name, fn)
//       lets the native side call fn(argument) in this frame; the argument is the
//       parsed JSON text; fn's return value (or the value of its promise) goes back.
//
// Transport: window.webkit.messageHandlers[kBridgeMessageHandler].postMessage([name,
// text, from_main_frame]) answered with the JSON text {"e":has_error,"r":result}, or
// "null" for "no reply", or, to the main frame only, {"c":[frame,name,json]}: a call
// into the page that travels in the reply (page_call_replies.h) and runs as a direct one
// does. Direct native calls into the page run kBridgeDispatchBody with the arguments
// frame, name and json, never pasted into script source.
//
// It also replaces Notification.requestPermission([callback]): the prompt goes to
// window.webkit.messageHandlers[kNotificationPermissionHandler].postMessage(null), whose
// reply "granted" resolves it (and calls the callback) with "granted", anything else with
// "denied".

namespace ui {

inline constexpr char kBridgeMessageHandler[] = "nimCefBridge";
inline constexpr char kNotificationPermissionHandler[] = "nimCefNotificationPermission";

extern const char* const kBridgeUserScript;

// Body of the function that webkit_web_view_call_async_javascript_function runs in
// the main frame; it finds the frame by name and the function the page registered.
extern const char* const kBridgeDispatchBody;

}  // namespace ui
