#include "tests/support/fake_cef_control.h"

#include <string>

namespace testsupport {

std::optional<FakeCefControl::Reply> FakeCefControl::CallNative(const std::string& name,
                                                                const std::string& params) {
  ui::CppFunction function;
  {
    std::lock_guard lock(mutex_);
    function = functions_.Find(name);
  }
  std::optional<Reply> reply;
  ui::RunNativeFunction(function, params,
                        [&reply](bool has_error, const std::string& result) { reply = Reply{has_error, result}; });
  return reply;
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
  if (callback) callback(false, "null");
  return true;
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

void FakeCefControl::BeginForeignDialog(std::uint32_t dialog) {
  std::lock_guard lock(mutex_);
  host_window_changes_.push_back("begin " + std::to_string(dialog));
}

void FakeCefControl::EndForeignDialog() {
  std::lock_guard lock(mutex_);
  host_window_changes_.push_back("end");
}

}  // namespace testsupport
