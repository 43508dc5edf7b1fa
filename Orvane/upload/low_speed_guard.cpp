/*
 * Checks a transfer against a byte quota per window and shuts its socket down from a watcher
 * thread when a window passes short of the quota, or on Cancel. Moved pushes the deadline on, the
 * watcher sleeps until the deadline, and Arm supplies the socket once it exists; one mutex guards
 * all of this state.
 */
#include "Orvane/upload/low_speed_guard.h"

#include <sys/socket.h>

namespace upload {

LowSpeedGuard::LowSpeedGuard(const LowSpeedLimit& limit)
    : quota_(limit.bytesPerSecond * limit.window.count()),
      window_(limit.window),
      deadline_(Clock::now() + window_),
      watcher_([this] { Watch(); }) {}

LowSpeedGuard::~LowSpeedGuard() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  watcher_.join();
}

void LowSpeedGuard::Arm(int socketFd) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fd_ = socketFd;
  }
  changed_.notify_all();
}

void LowSpeedGuard::Moved(std::int64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (expired_) return;
  moved_ += bytes;
  // Reaching the quota starts a new window from now and drops the excess: with a quota of 1000,
  // moves of 600 and then 500 reset the count to 0.
  if (moved_ >= quota_) {
    moved_ = 0;
    deadline_ = Clock::now() + window_;
  }
}

bool LowSpeedGuard::Expired() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return expired_;
}

void LowSpeedGuard::Cancel() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
  }
  changed_.notify_all();
}

void LowSpeedGuard::Watch() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (!expired_ && !cancelled_ && Clock::now() < deadline_) {
      changed_.wait_until(lock, deadline_);  // the deadline may have moved meanwhile
      continue;
    }
    // A cancel is not reported as an expiry.
    if (!cancelled_) expired_ = true;
    if (fd_ >= 0) {
      shutdown(fd_, SHUT_RDWR);
      // The watcher ends after this one shutdown; later calls only change flags.
      return;
    }
    changed_.wait(lock);
  }
}

}  // namespace upload
