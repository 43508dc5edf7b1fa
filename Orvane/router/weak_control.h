#pragma once
// A browser control held weakly: the window owns the control and may destroy it
// while requests that name it are still waiting for their answer.
//
// Threads: made and read on the UI thread (0) only, where the window destroys its
// controls: get() then never returns a control that dies before the caller is done with
// it. Other threads may copy and hold it, never call get().

#include <memory>

#include "toolkit/cef_control.h"

class WeakControl {
 public:
  WeakControl() = default;
  explicit WeakControl(ui::CefControl* control)
      : control_(control), flag_(control ? control->GetWeakFlag() : std::weak_ptr<ui::WeakFlag>()) {}

  // The control while it lives, else null.
  ui::CefControl* get() const { return flag_.expired() ? nullptr : control_; }

 private:
  ui::CefControl* control_ = nullptr;
  std::weak_ptr<ui::WeakFlag> flag_;
};
