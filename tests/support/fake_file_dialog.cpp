#include "tests/support/fake_file_dialog.h"

#include "toolkit/thread_check.h"

namespace testsupport {

void FakeFileDialog::WillPick(std::vector<std::string> paths) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(paths));
}

std::vector<FakeFileDialog::Shown> FakeFileDialog::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

std::vector<std::string> FakeFileDialog::PickFiles(ui::CefControl* owner, const ui::OpenFileOptions& options) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  std::lock_guard lock(mutex_);
  shown_.push_back({owner, options});
  if (answers_.empty()) return {};
  std::vector<std::string> picked = std::move(answers_.front());
  answers_.pop_front();
  return picked;
}

}  // namespace testsupport
