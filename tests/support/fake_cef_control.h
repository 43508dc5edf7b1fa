#pragma once
// A browser control without a browser: records every call into the page and lets a
// test play the page by calling the registered native functions. Its native functions
// and its shown URL follow the WebKit control's rules: a loaded URL is shown once its
// load commits (CommitLoad, or FinishLoad), and calls into the page take the reply road
// by the WebKit control's rule (page_call_replies.h). Calls into the page reach the page
// at once, unless a test holds them (HoldPageCalls). What the browser control keeps to
// thread 0 (native functions, calls into the page, the host window) the fake checks too;
// the recorded calls may be read on any thread.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/cef_control.h"
#include "toolkit/native_functions.h"
#include "toolkit/page_call_replies.h"

namespace testsupport {

class FakeCefControl : public ui::CefControl {
 public:
  struct PageCall {
    std::string function;
    std::string json_params;
    std::string frame;
    bool in_reply = false;  // travelled in the reply to a page call
  };
  struct Reply {
    bool has_error = false;
    std::string result;
  };

  // The page side: call a native function as the page would, from the main frame (whose
  // calls have the reply road) or from another frame. The reply, if the function gives
  // one before returning, is returned.
  std::optional<Reply> CallNative(const std::string& name, const std::string& params, bool from_main_frame = true);
  // Direct calls into the page are held from now on: they reach the page, in order, only
  // when the test says so (ReachPageCalls), as they would on a busy engine.
  void HoldPageCalls() { hold_page_calls_ = true; }
  void ReachPageCalls();

  std::vector<PageCall> page_calls() const;
  std::vector<std::string> registered_functions() const;
  std::vector<std::string> loaded_urls() const;
  // The main frame's latest load commits: its URL is the one shown from now on.
  void CommitLoad();
  // The latest load commits and ends.
  void FinishLoad(int http_status_code = 200);
  // What happened to the host window: "begin <dialog window>", "end".
  std::vector<std::string> host_window_changes() const;
  // Makes CallJSFunction fail as it does without a browser.
  void set_has_browser(bool has_browser) { has_browser_ = has_browser; }

  void LoadURL(const std::string& url) override;
  std::string GetURL() const override;
  bool CallJSFunction(const std::string& function_name, const std::string& json_params,
                      ui::CallJsFunctionCallback callback, const std::string& frame_name) override;
  ui::PageCallId RunningPageCall() const override { return replies_.running(); }
  ui::PageCallRoad CallJSFunctionInReply(ui::PageCallId page_call, const std::string& function_name,
                                         const std::string& json_params, const std::string& frame_name) override;
  bool RegisterCppFunc(const std::string& function_name, ui::CppFunction function) override;
  void SetEventSink(ui::CefControlEvent* sink) override { sink_ = sink; }
  bool AttachDevTools(CefControl*) override { return dev_tools_ = true; }
  void DettachDevTools() override { dev_tools_ = false; }
  bool IsAttachedDevTools() const override { return dev_tools_; }
  std::string HostX11Display() const override;
  void BeginForeignDialog(std::uint32_t dialog) override;
  void EndForeignDialog() override;
  void GoBack() override {}
  void GoForward() override {}
  void Refresh() override {}
  void SetFocus() override {}

 private:
  mutable std::mutex mutex_;
  std::vector<PageCall> page_calls_;
  std::vector<std::string> loaded_urls_;
  std::vector<std::string> registration_order_;
  std::vector<std::string> host_window_changes_;
  struct HeldCall {
    ui::PageCallReplies::DirectCallTicket ticket;
    ui::CallJsFunctionCallback callback;
  };

  ui::NativeFunctionTable functions_;
  // Thread 0 only, as in the WebKit control.
  ui::PageCallReplies replies_;
  bool hold_page_calls_ = false;
  std::vector<HeldCall> held_calls_;
  ui::MainFrameLoad main_frame_;
  ui::CefControlEvent* sink_ = nullptr;
  bool has_browser_ = true;
  bool dev_tools_ = false;
};

}  // namespace testsupport
