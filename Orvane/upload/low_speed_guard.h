#pragma once
// Holds one transfer over a socket to a LowSpeedLimit: each window must move the limit's
// bytes (bytesPerSecond × window), counted from the last time it did. When a window runs
// out first, a thread of the guard's own shuts the socket down, which ends any send or
// receive waiting on it, however the peer trickles. Cancel (any thread, e.g. a stop
// callback) shuts it down the same way without a time-out. The transfer's thread calls
// Arm, Moved and Expired; the guard's thread only waits. The socket must stay open until
// the guard is destroyed.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "Orvane/upload/uploads.h"

namespace upload {

class LowSpeedGuard {
 public:
  // The first window starts now. Raises std::system_error when no thread can be started.
  explicit LowSpeedGuard(const LowSpeedLimit& limit);
  ~LowSpeedGuard();
  LowSpeedGuard(const LowSpeedGuard&) = delete;
  LowSpeedGuard& operator=(const LowSpeedGuard&) = delete;

  // The socket to shut down; at once when the window has already run out.
  void Arm(int socketFd);
  // Bytes the transfer moved just now.
  void Moved(std::int64_t bytes);
  // True once a window ran out; it stays so.
  bool Expired() const;
  // Ends the transfer now (at Arm when the socket is not there yet). Any thread.
  void Cancel();

 private:
  using Clock = std::chrono::steady_clock;
  void Watch();

  const std::int64_t quota_;
  const Clock::duration window_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Clock::time_point deadline_;
  std::int64_t moved_ = 0;  // since the window began
  int fd_ = -1;
  bool expired_ = false;
  bool cancelled_ = false;
  bool stopping_ = false;
  std::thread watcher_;  // last: starts once the state above is set
};

}  // namespace upload
