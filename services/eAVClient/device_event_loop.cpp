#include "services/eAVClient/device_event_loop.h"

#include <event2/event.h>
#include <event2/thread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "common/logging/logging.h"
#include "platform/crash_report.h"
#include "toolkit/thread.h"

namespace devlink {
namespace {

struct LoopState {
  std::mutex mutex;
  std::condition_variable changed;
  event_base* base = nullptr;  // made once, never freed: links may free their buffers late
  bool ready = false;          // the ready event
  bool running = false;        // the loop accepts work
  bool thread_live = false;    // the loop thread has not ended yet
  bool stop_requested = false;
  bool stop_registered = false;
  std::thread thread;
};

LoopState& State() {
  static auto* state = new LoopState;  // never destroyed: atexit handlers and late links use it
  return *state;
}

// A task travelling with its own event; the event's callback frees both.
struct LoopTask {
  event* ev = nullptr;
  std::function<void()> task;
};

void RunLoopTask(evutil_socket_t, short, void* arg) {
  std::unique_ptr<LoopTask> job(static_cast<LoopTask*>(arg));
  event_free(job->ev);
  try {
    job->task();
  } catch (const std::exception& e) {
    ORV_LOG("error", "device loop task threw: %s", e.what());
  } catch (...) {
    ORV_LOG("error", "device loop task threw an unknown exception");
  }
}

// With the state's mutex held, so that a stop cannot come between the check and the
// activation: work activated before the stop still runs.
bool PostLocked(LoopState& state, std::function<void()> task, const timeval* delay) {
  if (!state.running) return false;
  auto job = std::make_unique<LoopTask>();
  job->task = std::move(task);
  job->ev = event_new(state.base, -1, 0, RunLoopTask, job.get());
  if (job->ev == nullptr) return false;
  if (delay == nullptr) {
    event_active(job->ev, EV_TIMEOUT, 0);
  } else if (event_add(job->ev, delay) != 0) {
    event_free(job->ev);
    return false;
  }
  job.release();
  return true;
}

void StopAtExit() { StopDeviceEventLoop(); }

}  // namespace

bool StartDeviceEventLoop() {
  static std::once_flag threads_enabled;
  std::call_once(threads_enabled, [] { evthread_use_pthreads(); });
  LoopState& state = State();
  {
    std::lock_guard lock(state.mutex);
    if (!state.thread_live) {
      if (state.thread.joinable()) state.thread.join();  // a loop thread that ended by itself
      state.stop_requested = false;
      state.thread_live = true;
      state.thread = std::thread(RunGlobalThread);
      if (!state.stop_registered) state.stop_registered = std::atexit(StopAtExit) == 0;
    }
  }
  return WaitDeviceEventLoopReady(std::chrono::seconds(5));
}

void StopDeviceEventLoop() {
  LoopState& state = State();
  std::thread thread;
  {
    std::lock_guard lock(state.mutex);
    if (!state.thread.joinable()) return;
    state.stop_requested = true;
    state.running = false;
    if (state.base != nullptr) event_base_loopexit(state.base, nullptr);
    if (IsDeviceLoopThread()) {
      state.thread.detach();  // a thread cannot join itself; it ends after this event
      return;
    }
    thread = std::move(state.thread);
  }
  thread.join();
}

bool WaitDeviceEventLoopReady(std::chrono::milliseconds timeout) {
  LoopState& state = State();
  std::unique_lock lock(state.mutex);
  return state.changed.wait_for(lock, timeout, [&] { return state.ready || !state.thread_live; }) &&
         state.ready;
}

bool IsDeviceLoopThread() { return ui::ThreadManager::CurrentThreadId() == ui::kThreadDeviceLoop; }

event_base* DeviceEventBase() {
  LoopState& state = State();
  std::lock_guard lock(state.mutex);
  return state.base;
}

bool PostToDeviceLoop(std::function<void()> task) {
  LoopState& state = State();
  std::lock_guard lock(state.mutex);
  return PostLocked(state, std::move(task), nullptr);
}

bool PostDelayedToDeviceLoop(std::function<void()> task, std::chrono::milliseconds delay) {
  const auto count = delay.count() < 0 ? 0 : delay.count();
  const timeval tv{static_cast<time_t>(count / 1000), static_cast<suseconds_t>(count % 1000 * 1000)};
  LoopState& state = State();
  std::lock_guard lock(state.mutex);
  return PostLocked(state, std::move(task), &tv);
}

void RunOnDeviceLoopAndWait(const std::function<void()>& task) {
  if (IsDeviceLoopThread()) {
    task();
    return;
  }
  LoopState& state = State();
  std::unique_lock lock(state.mutex);
  bool done = false;
  const bool posted = PostLocked(
      state,
      [&] {
        task();
        std::lock_guard done_lock(state.mutex);
        done = true;
        state.changed.notify_all();
      },
      nullptr);
  if (posted) {
    state.changed.wait(lock, [&] { return done; });
    return;
  }
  state.changed.wait(lock, [&] { return !state.thread_live; });
  lock.unlock();
  task();
}

}  // namespace devlink

void RunGlobalThread() {
  platform::EnsureAltSignalStack();  // a stack overflow here is reported too
  devlink::LoopState& state = devlink::State();
  {
    std::lock_guard lock(state.mutex);
    if (state.base == nullptr) {
      event_config* config = event_config_new();
      state.base = config ? event_base_new_with_config(config) : nullptr;
      if (config) event_config_free(config);
      if (state.base) evthread_make_base_notifiable(state.base);
    }
    if (state.base == nullptr || state.stop_requested) {
      if (state.base == nullptr) ORV_LOG("tcp", "RunGlobalThread failed: no event base");
      state.thread_live = false;
      state.changed.notify_all();
      return;
    }
    state.running = true;
    state.ready = true;
    state.changed.notify_all();
  }
  {
    // Every libevent callback of the links runs inside this loop: the thread checks name it.
    const ui::ScopedThreadId loop_thread(ui::kThreadDeviceLoop);
    ORV_LOG("tcp", "RunGlobalThread threadid: %d", static_cast<int>(gettid()));
    const int result = event_base_loop(state.base, EVLOOP_NO_EXIT_ON_EMPTY);
    ORV_LOG("tcp", "RunGlobalThread exit %d !!!!!!", result);
  }
  std::lock_guard lock(state.mutex);
  state.running = false;
  state.ready = false;
  state.thread_live = false;
  state.changed.notify_all();
}
