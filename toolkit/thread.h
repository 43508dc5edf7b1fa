#pragma once
// Named threads with ordered task queues. Thread 0 is the process's first thread
// (the UI loop drives its queue); 101-104 are worker threads of their own. A thread that
// runs a loop other than a task loop (the device links' event loop) may still carry an id,
// so that the thread checks (thread_check.h) can name it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include "toolkit/weak_callback.h"

namespace ui {

using Task = std::function<void()>;

enum ThreadId : int {
  kThreadUI = 0,
  kThreadNetwork = 101,
  kThreadMultiproc = 102,
  kThreadControl = 103,
  kThreadMisc = 104,
  // The device links' event loop (services/eAVClient/device_event_loop.h). It runs
  // libevent's loop, not a task loop: nothing reaches it through ThreadManager::PostTask.
  kThreadDeviceLoop = 105,
};

// A FIFO of tasks plus a heap of delayed ones. Any thread may post; one thread runs.
// Each task keeps the place that posted it: a task that throws is logged with it.
class TaskLoop {
 public:
  using Clock = std::chrono::steady_clock;

  // False (and the task is dropped) once Quit() was called.
  bool Post(Task task, std::source_location from = std::source_location::current());
  bool PostDelayed(Task task, Clock::duration delay, std::source_location from = std::source_location::current());

  // Runs the tasks that are due now, in order, and returns how many ran. Tasks
  // posted while it runs wait for the next call, so a task that re-posts itself
  // cannot starve the caller's own loop.
  std::size_t RunDueTasks();

  // Runs tasks until Quit(); used by worker threads.
  void Run();
  // Refuses new posts from now on. Run() still runs the tasks already due, in order, and
  // returns once none is left or `drain_bound` has passed; what is left then is dropped
  // and logged. Delayed tasks whose time has not come are dropped: a timer does not hold
  // up the end of its thread.
  void Quit(Clock::duration drain_bound);

  std::optional<Clock::time_point> NextDueTime() const;
  bool HasDueTask() const;

  // Called after every post; the UI loop glue uses it to wake its main loop.
  void SetWakeUp(std::function<void()> wake_up);

 private:
  struct Posted {
    Task task;
    std::source_location from;
  };
  struct Delayed {
    Clock::time_point due;
    std::uint64_t sequence;
    Posted posted;
    bool operator>(const Delayed& other) const {
      return due != other.due ? due > other.due : sequence > other.sequence;
    }
  };

  void MoveDueDelayedLocked(Clock::time_point now);
  void WakeUp();

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Posted> tasks_;
  std::priority_queue<Delayed, std::vector<Delayed>, std::greater<>> delayed_;
  std::uint64_t next_sequence_ = 0;
  bool quit_ = false;
  Clock::time_point drain_deadline_;
  std::function<void()> wake_up_;
};

// One named thread with its task loop. Worker threads are started with Start();
// the UI thread attaches the process's first thread with AttachCurrentThread().
class FrameworkThread : public SupportWeakCallback {
 public:
  FrameworkThread(std::string name, int id);
  ~FrameworkThread() override;

  // How long Stop() lets a worker go on with the tasks it accepted before it was stopped.
  static constexpr std::chrono::seconds kStopDrainBound{10};

  // Starts the worker thread: registers the id, runs Init(), the task loop, Cleanup().
  // False when it runs already or no thread could be made.
  bool Start();
  // Refuses new tasks, lets the thread run the tasks it had accepted (a write the page
  // was told is done still lands) for at most `drain_bound`, then ends the loop and
  // joins the thread; Start() may follow. A task running when the bound passes is not
  // interrupted. A subclass that overrides Init() or Cleanup() and is started calls
  // Stop() in its own destructor, so the hooks never run on a half-destroyed object.
  void Stop(std::chrono::steady_clock::duration drain_bound = kStopDrainBound);

  // Makes the calling thread this id's thread; its owner runs the loop's tasks.
  void AttachCurrentThread();
  void DetachCurrentThread();

  TaskLoop& loop() { return *loop_; }
  int id() const { return id_; }
  const std::string& name() const { return name_; }

 protected:
  virtual void Init() {}
  virtual void Cleanup() {}

 private:
  void ThreadMain();

  const std::string name_;
  const int id_;
  std::shared_ptr<TaskLoop> loop_ = std::make_shared<TaskLoop>();
  std::thread thread_;
  bool attached_ = false;
};

// Gives the calling thread an id while it lives, without a task loop: CurrentThreadId()
// and the thread checks see the id, PostTask to it finds no thread. For a thread that runs
// a loop of its own. The calling thread must have no id yet, and the scope ends on it
// (both checked).
class ScopedThreadId {
 public:
  explicit ScopedThreadId(int thread_id);
  ~ScopedThreadId();
  ScopedThreadId(const ScopedThreadId&) = delete;
  ScopedThreadId& operator=(const ScopedThreadId&) = delete;

 private:
  const int thread_id_;
};

class ThreadManager {
 public:
  // Runs the task once on that thread, in posting order. False (and the task is
  // dropped) when no live thread has the id. `from` is the posting place, logged when
  // the task throws.
  static bool PostTask(int thread_id, Task task, std::source_location from = std::source_location::current());
  static bool PostDelayedTask(int thread_id, Task task, std::chrono::milliseconds delay,
                              std::source_location from = std::source_location::current());
  // The calling thread's id, -1 on threads the toolkit does not know.
  static int CurrentThreadId();

 private:
  friend class FrameworkThread;
  friend class ScopedThreadId;
  static void Register(int thread_id, std::shared_ptr<TaskLoop> loop);
  static void Unregister(int thread_id, const TaskLoop* loop);
  static void SetCurrentThreadId(int thread_id);
};

}  // namespace ui
