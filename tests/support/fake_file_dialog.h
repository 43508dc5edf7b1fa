#pragma once
// An open-file dialog without a window: each PickFiles takes the next scripted answer
// (no answer left: the user cancelled) and records how the dialog was asked for.
// PickFiles on thread 0 (checked), like the real dialog; the script may be set from the
// test's own thread before the dialog is shown.

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "toolkit/file_dialog.h"

namespace testsupport {

class FakeFileDialog : public ui::FileDialog {
 public:
  struct Shown {
    ui::CefControl* owner = nullptr;
    ui::OpenFileOptions options;
  };

  // The files the user picks in the next dialog; an empty list is a cancel.
  void WillPick(std::vector<std::string> paths);

  // Every dialog shown so far, in order.
  std::vector<Shown> shown() const;

  std::vector<std::string> PickFiles(ui::CefControl* owner, const ui::OpenFileOptions& options) override;

 private:
  mutable std::mutex mutex_;
  std::deque<std::vector<std::string>> answers_;
  std::vector<Shown> shown_;
};

}  // namespace testsupport
