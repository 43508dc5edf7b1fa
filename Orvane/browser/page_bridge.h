#pragma once
// The page's native functions: "CallNaviteFunc" carries every page command to the
// router, "CallNaviteFuncFileEdit" edits the local data store and answers at once;
// "ShowMessageBox" and "OnDropFilesToBrowser" do nothing. They are registered with
// the window's browser control when its first page has loaded, and the page is
// greeted through "SoftInvokerInit", both once.
//
// Only the program's own pages may call: while the main frame shows anything but one of
// them (own_pages.h), every call is answered as an unknown function.
//
// The window owns one PageBridge next to its browser control:
//   void CefForm::OnLoadEnd(int) { page_bridge_.OnLoadEnd(cef_control_); }
// Made on any thread; used on thread 0 only, which every member checks.

#include <string>
#include <tuple>

#include "Orvane/browser/own_pages.h"
#include "Orvane/router/eJSRouteCmd.h"
#include "Orvane/router/request_reader.h"
#include "toolkit/cef_control.h"
#include "toolkit/thread_check.h"
#include "toolkit/weak_callback.h"

// The envelope of a page call.
struct _CallNaviteFunc {
  std::string name;     // command name in the router's table
  std::string param;    // the command's parameter text; "{}" when empty
  std::string asyncID;  // the page's request id, carried back with the answer
  std::string ddframe;  // frame that receives the answer; empty: the main frame
};

template <>
struct RequestKeys<_CallNaviteFunc> {
  static constexpr auto fields = std::make_tuple(
      RequestKey("name", &_CallNaviteFunc::name), RequestKey("param", &_CallNaviteFunc::param),
      RequestKey("asyncID", &_CallNaviteFunc::asyncID), RequestKey("ddframe", &_CallNaviteFunc::ddframe));
};

// Reads a call text: a JSON object (or a JSON string holding its text) read key by key
// in the order above until a value is not a string; anything else reads nothing.
// An empty param becomes "{}".
_CallNaviteFunc ReadCallEnvelope(const std::string& call_text);

class PageBridge : public ui::SupportWeakCallback {
 public:
  explicit PageBridge(OwnPages own_pages);  // the process's router
  PageBridge(eJSRouteCmd& router, OwnPages own_pages);

  // Registers the native functions on `control` and greets the page, the first time
  // it is called with a control; later calls do nothing.
  void OnLoadEnd(ui::CefControl* control);
  bool registered() const {
    UI_REQUIRE_THREAD(ui::kThreadUI);
    return registered_;
  }

  // "CallNaviteFunc": makes the call's record (control, asyncID, ddframe and the running
  // page call), runs the named command's handler with it and the param, and remembers
  // the control in the router, found or not.
  void CallNaviteFunc(ui::CefControl* control, const std::string& call_text);
  // "CallNaviteFuncFileEdit": one synchronous store edit; `reply` gets (result, output).
  void CallNaviteFuncFileEdit(ui::CefControl* control, const std::string& call_text,
                              const ui::ReportResultFunction& reply);

 private:
  eJSRouteCmd& router_;
  const OwnPages own_pages_;
  bool registered_ = false;
};
