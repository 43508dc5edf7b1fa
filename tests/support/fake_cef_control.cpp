#include "tests/support/fake_cef_control.h"

#include <memory>
#include <string>
#include <utility>

#include "toolkit/thread_check.h"

namespace testsupport {

std::optional<FakeCefControl::Reply> FakeCefControl::CallNative(const std::string& name, const std::string& params,
                                                                bool from_main_frame) {
  ui::CppFunction function;
  {
    std::lock_guard lock(mutex_);
    function = functions_.Find(name);
  }
  // Replies are shared with the reply road: whichever comes first uses the reply.
  auto reply = std::make_shared<std::optional<Reply>>();
  auto used = std::make_shared<bool>(false);
  ui::PageCallReplies::ReplyCall reply_call;
  if (from_main_frame) {
    reply_call = [this, used](const std::string& function_name, const std::string& json, const std::string& frame) {
      if (std::exchange(*used, true)) return false;
      std::lock_guard lock(mutex_);
      page_calls_.push_back({function_name, json, frame, true});
      return true;
    };
  }
  replies_.Dispatch(
      function, params,
      [reply, used](bool has_error, const std::string& result) {
        if (!std::exchange(*used, true)) *reply = Reply{has_error, result};
      },
      std::move(reply_call));
  return *reply;
}

void FakeCefControl::ReachPageCalls() {
  std::vector<HeldCall> held;
  held.swap(held_calls_);
  for (HeldCall& call : held) {
    replies_.DirectCallEnded(call.ticket);
    if (call.callback) call.callback(false, "null");
  }
}

std::vector<FakeCefControl::PageCall> FakeCefControl::page_calls() const {
  std::lock_guard lock(mutex_);
  return page_calls_;
}

std::vector<std::string> FakeCefControl::registered_functions() const {
  std::lock_guard lock(mutex_);
  return registration_order_;
}

std::vector<std::string> FakeCefControl::loaded_urls() const {
  std::lock_guard lock(mutex_);
  return loaded_urls_;
}

void FakeCefControl::CommitLoad() {
  std::lock_guard lock(mutex_);
  main_frame_.Committed(loaded_urls_.empty() ? std::string() : loaded_urls_.back());
}

void FakeCefControl::FinishLoad(int http_status_code) {
  CommitLoad();
  if (sink_) sink_->OnLoadEnd(http_status_code);
}

void FakeCefControl::LoadURL(const std::string& url) {
  std::lock_guard lock(mutex_);
  loaded_urls_.push_back(url);
  main_frame_.Started();
}

std::string FakeCefControl::GetURL() const {
  std::lock_guard lock(mutex_);
  return main_frame_.url();
}

bool FakeCefControl::CallJSFunction(const std::string& function_name, const std::string& json_params,
                                    ui::CallJsFunctionCallback callback, const std::string& frame_name) {
  if (!has_browser_) return false;
  {
    std::lock_guard lock(mutex_);
    page_calls_.push_back({function_name, json_params, frame_name});
  }
  const ui::PageCallReplies::DirectCallTicket ticket = replies_.DirectCallStarted();
  if (hold_page_calls_) {
    held_calls_.push_back({ticket, std::move(callback)});
    return true;
  }
  replies_.DirectCallEnded(ticket);
  if (callback) callback(false, "null");
  return true;
}

ui::PageCallRoad FakeCefControl::CallJSFunctionInReply(ui::PageCallId page_call, const std::string& function_name,
                                                       const std::string& json_params, const std::string& frame_name) {
  if (!has_browser_) return ui::PageCallRoad::kNotCalled;
  if (replies_.TryReply(page_call, function_name, json_params, frame_name)) return ui::PageCallRoad::kInReply;
  return CallJSFunction(function_name, json_params, nullptr, frame_name) ? ui::PageCallRoad::kDirect
                                                                         : ui::PageCallRoad::kNotCalled;
}

bool FakeCefControl::RegisterCppFunc(const std::string& function_name, ui::CppFunction function) {
  std::lock_guard lock(mutex_);
  if (!functions_.Register(function_name, std::move(function))) return false;
  registration_order_.push_back(function_name);
  return true;
}

std::vector<std::string> FakeCefControl::host_window_changes() const {
  std::lock_guard lock(mutex_);
  return host_window_changes_;
}

std::string FakeCefControl::HostX11Display() const {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  return {};
}

void FakeCefControl::BeginForeignDialog(std::uint32_t dialog) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  std::lock_guard lock(mutex_);
  host_window_changes_.push_back("begin " + std::to_string(dialog));
}

void FakeCefControl::EndForeignDialog() {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  std::lock_guard lock(mutex_);
  host_window_changes_.push_back("end");
}

}  // namespace testsupport
