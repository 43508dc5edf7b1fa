#pragma once
// A browser control held weakly: the window owns the control and may destroy it
// while requests that name it are still waiting for their answer.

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
