/*
 * Arm() lowers the shared deadline_ and posts wake_. The thread started in the constructor sleeps
 * on wake_ until a deadline is armed, then until that deadline, and calls end_process_ once it has
 * passed. The destructor sets stopping_ and posts so the thread leaves its wait and can be joined.
 */
#include "Orvane/app/quit_watchdog.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Written with write(2) alone: whatever holds the logger's lock may be what hangs.
void EndProgramNow() {
  static constexpr char kMessage[] = "LumoraAiDev: the quit did not finish within its bound; ending now\n";
  // The result is dropped because nothing can be done if stderr fails; _exit skips atexit handlers
  // and static destructors, any of which could hang.
  ssize_t written = write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  (void)written;
  _exit(0);
}

}  // namespace

QuitWatchdog::QuitWatchdog(std::function<void()> end_process) : end_process_(std::move(end_process)) {
  sem_init(&wake_, 0, 0);
  thread_ = std::thread(&QuitWatchdog::Watch, this);
}

QuitWatchdog::~QuitWatchdog() {
  stopping_ = true;
  sem_post(&wake_);
  thread_.join();
  sem_destroy(&wake_);
}

QuitWatchdog& QuitWatchdog::Program() {
  static QuitWatchdog* watchdog = new QuitWatchdog(EndProgramNow);  // never destroyed: it guards the exit
  return *watchdog;
}

std::int64_t QuitWatchdog::Now() {
  timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void QuitWatchdog::Arm(std::chrono::milliseconds bound) {
  const int saved_errno = errno;  // a signal handler must leave errno as it was
  const std::int64_t deadline = Now() + std::chrono::duration_cast<std::chrono::nanoseconds>(bound).count();
  std::int64_t current = deadline_.load();
  // Only ever lowers the deadline: on failure compare_exchange_weak reloads current, so the loop
  // ends once the stored value is earlier or ours is in; with now+500ms stored, arming now+2s
  // keeps now+500ms.
  while (deadline < current && !deadline_.compare_exchange_weak(current, deadline)) {
  }
  sem_post(&wake_);
  errno = saved_errno;
}

void QuitWatchdog::Watch() {
  while (!stopping_) {
    const std::int64_t deadline = deadline_.load();
    if (deadline == kNotArmed) {
      // Not armed yet: blocks until Arm() or the destructor posts.
      sem_wait(&wake_);
      continue;
    }
    if (Now() >= deadline) {
      end_process_();
      return;
    }
    const timespec until{static_cast<time_t>(deadline / 1'000'000'000), static_cast<long>(deadline % 1'000'000'000)};
    // Returns at the deadline or on a post; the loop then reads deadline_ again, so an earlier
    // Arm() shortens the wait.
    sem_clockwait(&wake_, CLOCK_MONOTONIC, &until);
  }
}
