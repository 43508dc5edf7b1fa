#pragma once
// A browser control held weakly: the window owns the control and may destroy it
// while requests that name it are still waiting for their answer.
//
// Threads: made from a control and read (get) on the UI thread (0) only, where the window
// destroys its controls: get() then never returns a control that dies before the caller is
// done with it. Other threads may copy, hold and drop it, never make one or call get().

#include <memory>

#include "toolkit/cef_control.h"
#include "toolkit/thread_check.h"

class WeakControl {
 public:
  WeakControl() = default;
  explicit WeakControl(ui::CefControl* control) : control_(control) {
    UI_REQUIRE_THREAD(ui::kThreadUI);
    if (control) flag_ = control->GetWeakFlag();
  }

  // The control while it lives, else null.
  ui::CefControl* get() const {
    UI_REQUIRE_THREAD(ui::kThreadUI);
    return flag_.expired() ? nullptr : control_;
  }

 private:
  ui::CefControl* control_ = nullptr;
  std::weak_ptr<ui::WeakFlag> flag_;
};
