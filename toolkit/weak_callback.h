#pragma once
// Weak callbacks: a call wrapped with an object's weak flag does nothing once the
// object is gone. Long-lived objects derive from SupportWeakCallback.
//
// Threads: the flag is checked where the callback runs, so an owner must be destroyed
// on the thread that runs its callbacks (the router and the windows on the UI thread,
// the device clients manager on the control thread or after it has stopped); a
// callback on another thread can otherwise pass the check while the owner dies.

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
