#pragma once
// Weak callbacks: a call wrapped with an object's weak flag does nothing once the
// object is gone. Long-lived objects derive from SupportWeakCallback.
//
// Threads: the flag is checked where the callback runs, and the check does not hold the
// owner alive while the call runs. So a callback may run on a thread other than the one
// that destroys its owner only when that thread can no longer run it by then: either the
// owner dies on the thread that runs its callbacks (the windows on the UI thread), or
// every other thread that may run them has been stopped and joined first. The router and
// its command context die at process exit, after the UI loop has ended, and their
// callbacks run on the UI thread, "kThreadMisc", the control thread and "kThreadNetwork":
// that is safe because shutdown joins those worker threads before the router goes. The
// map-markup tool's detached thread runs one such callback, which only clears a flag and
// posts; the program ends the tool when its window closes, long before the router goes.
// The device clients manager dies on the control thread or after it has stopped.

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace ui {

class WeakFlag {};

template <typename Callable>
class WeakCallback {
 public:
  WeakCallback(std::weak_ptr<WeakFlag> flag, Callable callable)
      : flag_(std::move(flag)), callable_(std::move(callable)) {}

  // Runs the call while the owner lives. Calls that return nothing report whether
  // they ran; others return the call's value, or a default one once the owner is gone.
  template <typename... Args>
  auto operator()(Args&&... args) const {
    using Result = std::invoke_result_t<const Callable&, Args...>;
    if constexpr (std::is_void_v<Result>) {
      if (flag_.expired()) return false;
      std::invoke(callable_, std::forward<Args>(args)...);
      return true;
    } else {
      if (flag_.expired()) return Result{};
      return std::invoke(callable_, std::forward<Args>(args)...);
    }
  }

  bool Expired() const { return flag_.expired(); }

 private:
  std::weak_ptr<WeakFlag> flag_;
  Callable callable_;
};

class SupportWeakCallback {
 public:
  SupportWeakCallback() = default;
  SupportWeakCallback(const SupportWeakCallback&) = delete;
  SupportWeakCallback& operator=(const SupportWeakCallback&) = delete;
  virtual ~SupportWeakCallback() = default;

  template <typename Callable>
  WeakCallback<std::decay_t<Callable>> ToWeakCallback(Callable&& callable) const {
    return WeakCallback<std::decay_t<Callable>>(GetWeakFlag(), std::forward<Callable>(callable));
  }

  std::weak_ptr<WeakFlag> GetWeakFlag() const { return flag_; }

 private:
  std::shared_ptr<WeakFlag> flag_ = std::make_shared<WeakFlag>();
};

}  // namespace ui
