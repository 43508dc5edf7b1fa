#pragma once
// The bound of a quit: once armed, the watchdog ends the process when the quit has not
// ended it by the deadline. Nothing on disk is half-written then, since every write goes
// to a temporary name and is renamed into place.
//
// Arm() may be called from any thread and from a signal handler (it only stores the
// deadline in a lock-free atomic and posts a semaphore); the earliest deadline armed wins.
// armed() may be read from any thread.
// The watchdog's own thread waits for the deadline and calls `end_process` there.
// The program's watchdog (Program()) is made at start-up and never destroyed, so it also
// guards the exit's static destruction; it ends the process with _exit(0).

#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

class QuitWatchdog {
 public:
  explicit QuitWatchdog(std::function<void()> end_process);
  // Stops the watchdog's thread: an armed deadline no longer ends anything.
  ~QuitWatchdog();
  QuitWatchdog(const QuitWatchdog&) = delete;
  QuitWatchdog& operator=(const QuitWatchdog&) = delete;

  // The program's watchdog; the first call makes it and starts its thread.
  static QuitWatchdog& Program();

  // end_process runs `bound` from now, unless an earlier deadline is armed already.
  // Async-signal-safe.
  void Arm(std::chrono::milliseconds bound);

  // True once Arm() has been called.
  bool armed() const { return deadline_.load() != kNotArmed; }

 private:
  static constexpr std::int64_t kNotArmed = INT64_MAX;
  // Nanoseconds of CLOCK_MONOTONIC.
  static std::int64_t Now();
  void Watch();

  std::function<void()> end_process_;
  std::atomic<std::int64_t> deadline_{kNotArmed};
  std::atomic<bool> stopping_{false};
  sem_t wake_;
  std::thread thread_;
  static_assert(std::atomic<std::int64_t>::is_always_lock_free, "Arm() must be async-signal-safe");
};
