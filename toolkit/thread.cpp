/*
 * Implements the task loops and the process-wide registry that maps a thread id to its loop.
 * PostTask finds the loop under the registry mutex and posts to it. A worker runs its loop with
 * Run(), while an attached thread's owner calls RunDueTasks(). FrameworkThread registers its loop
 * before starting or attaching and unregisters it before quitting, so a post either reaches a loop
 * or returns false. Each thread's own id is a thread-local, set on start, on attach and by
 * ScopedThreadId.
 */
#include "toolkit/thread.h"

#include <exception>
#include <map>
#include <system_error>
#include <typeinfo>

#include "common/logging/logging.h"
#include "platform/crash_report.h"
#include "toolkit/thread_check.h"

namespace ui {
namespace {

// A throwing task must not end its thread: log it with the place that posted it and
// go on with the next one.
void RunGuarded(const Task& task, const std::source_location& from) {
  const int line = static_cast<int>(from.line());
  try {
    task();
  } catch (const std::exception& e) {
    WriteLogFormatted("error", from.file_name(), line, "posted task threw %s: %s", typeid(e).name(), e.what());
  } catch (...) {
    WriteLogFormatted("error", from.file_name(), line, "posted task threw an unknown exception");
  }
}

struct Registry {
  std::mutex mutex;
  std::map<int, std::shared_ptr<TaskLoop>> loops;
};

Registry& GetRegistry() {
  static Registry* registry = new Registry;  // never destroyed: threads may post during exit
  return *registry;
}

// Each thread has its own copy, which stays -1 until SetCurrentThreadId runs on that thread.
thread_local int current_thread_id = -1;

std::shared_ptr<TaskLoop> FindLoop(int thread_id) {
  Registry& registry = GetRegistry();
  std::lock_guard lock(registry.mutex);
  // The returned shared_ptr keeps the loop alive after the lock is released, even if Unregister
  // removes it meanwhile. A loop that has quit then refuses the post.
  auto it = registry.loops.find(thread_id);
  return it == registry.loops.end() ? nullptr : it->second;
}

}  // namespace

// ---- TaskLoop ----

bool TaskLoop::Post(Task task, std::source_location from) {
  {
    std::lock_guard lock(mutex_);
    if (quit_) return false;
    tasks_.push_back(Posted{std::move(task), from});
  }
  // Notifying and calling WakeUp happen outside the lock, because WakeUp takes the same
  // non-recursive mutex.
  ready_.notify_one();
  WakeUp();
  return true;
}

bool TaskLoop::PostDelayed(Task task, Clock::duration delay, std::source_location from) {
  {
    std::lock_guard lock(mutex_);
    if (quit_) return false;
    // The sequence breaks ties between equal due times, so tasks due at the same moment run in the
    // order they were posted.
    delayed_.push(Delayed{Clock::now() + delay, next_sequence_++, Posted{std::move(task), from}});
  }
  ready_.notify_one();
  WakeUp();
  return true;
}

void TaskLoop::MoveDueDelayedLocked(Clock::time_point now) {
  while (!delayed_.empty() && delayed_.top().due <= now) {
    // top() is const. Moving the task out is harmless because pop() follows at once, and the heap
    // orders only by due and sequence, which are left unchanged.
    tasks_.push_back(std::move(const_cast<Delayed&>(delayed_.top()).posted));
    delayed_.pop();
  }
}

std::size_t TaskLoop::RunDueTasks() {
  std::size_t budget;
  {
    std::lock_guard lock(mutex_);
    MoveDueDelayedLocked(Clock::now());
    // With 3 tasks queued, if one of them posts 2 more, only 3 run in this call and the other 2
    // wait for the next one.
    budget = tasks_.size();
  }
  std::size_t ran = 0;
  for (; ran < budget; ++ran) {
    Posted posted;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) break;
      posted = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // The task runs outside the lock, so it can post to this same loop without deadlocking.
    RunGuarded(posted.task, posted.from);
  }
  return ran;
}

void TaskLoop::Run() {
  for (;;) {
    Posted posted;
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        if (quit_) {
          if (tasks_.empty()) return;
          // The deadline is checked only between tasks, so a task still running when the bound
          // passes finishes first.
          if (Clock::now() >= drain_deadline_) {
            ORV_LOG("error", "thread stopped with %zu accepted tasks not run: the time for them ran out",
                    tasks_.size());
            tasks_.clear();
            return;
          }
          break;
        }
        // This point is never reached after Quit, so delayed tasks not yet due by then are never
        // moved and never run.
        MoveDueDelayedLocked(Clock::now());
        if (!tasks_.empty()) break;
        if (delayed_.empty()) {
          // With no delayed task there is no time to wait for; a post or Quit wakes the loop, and
          // a spurious wakeup just loops back.
          ready_.wait(lock);
        } else {
          // A copy: wait_until reads its time again after waking, when a post made while
          // the lock was free may have moved the heap's storage.
          const Clock::time_point next_due = delayed_.top().due;
          ready_.wait_until(lock, next_due);
        }
      }
      posted = std::move(tasks_.front());
      tasks_.pop_front();
    }
    RunGuarded(posted.task, posted.from);
  }
}

void TaskLoop::Quit(Clock::duration drain_bound) {
  {
    std::lock_guard lock(mutex_);
    if (quit_) return;
    quit_ = true;
    drain_deadline_ = Clock::now() + drain_bound;
    // Tasks already due join the drain. Later ones stay in the heap.
    MoveDueDelayedLocked(Clock::now());
  }
  ready_.notify_all();
  WakeUp();
}

std::optional<TaskLoop::Clock::time_point> TaskLoop::NextDueTime() const {
  std::lock_guard lock(mutex_);
  // A queued task makes the time min(), which always counts as due for HasDueTask.
  if (!tasks_.empty()) return Clock::time_point::min();
  if (delayed_.empty()) return std::nullopt;
  return delayed_.top().due;
}

bool TaskLoop::HasDueTask() const {
  auto due = NextDueTime();
  return due && *due <= Clock::now();
}

void TaskLoop::SetWakeUp(std::function<void()> wake_up) {
  std::lock_guard lock(mutex_);
  wake_up_ = std::move(wake_up);
}

void TaskLoop::WakeUp() {
  std::function<void()> wake_up;
  {
    std::lock_guard lock(mutex_);
    // The callback is copied under the lock so that SetWakeUp on another thread cannot replace it
    // mid-call. It is then called unlocked, so it may post.
    wake_up = wake_up_;
  }
  if (wake_up) wake_up();
}

// ---- FrameworkThread ----

FrameworkThread::FrameworkThread(std::string name, int id) : name_(std::move(name)), id_(id) {}

FrameworkThread::~FrameworkThread() {
  Stop();
  DetachCurrentThread();
}

bool FrameworkThread::Start() {
  if (thread_.joinable() || attached_) return false;
  // The loop is registered before the thread exists, so tasks posted right after Start returns are
  // queued until ThreadMain runs them.
  ThreadManager::Register(id_, loop_);
  try {
    thread_ = std::thread(&FrameworkThread::ThreadMain, this);
  } catch (const std::system_error& error) {
    // Out of threads or memory: no thread may take this id's tasks.
    ThreadManager::Unregister(id_, loop_.get());
    ORV_LOG("error", "thread %s not started: %s", name_.c_str(), error.what());
    return false;
  }
  return true;
}

void FrameworkThread::ThreadMain() {
  platform::EnsureAltSignalStack();  // a stack overflow here is reported too
  ThreadManager::SetCurrentThreadId(id_);
  // Init runs on the new thread before any task, and Cleanup runs after the loop has returned.
  Init();
  loop_->Run();
  Cleanup();
  ThreadManager::SetCurrentThreadId(-1);
}

void FrameworkThread::Stop(std::chrono::steady_clock::duration drain_bound) {
  if (!thread_.joinable()) return;
  // After unregistering, PostTask to this id returns false instead of reaching the quitting loop.
  ThreadManager::Unregister(id_, loop_.get());
  loop_->Quit(drain_bound);
  thread_.join();
  // The quit loop refuses posts for good; a later Start() gets a fresh one.
  loop_ = std::make_shared<TaskLoop>();
}

void FrameworkThread::AttachCurrentThread() {
  if (attached_ || thread_.joinable()) return;
  attached_ = true;
  ThreadManager::Register(id_, loop_);
  ThreadManager::SetCurrentThreadId(id_);
}

void FrameworkThread::DetachCurrentThread() {
  if (!attached_) return;
  attached_ = false;
  ThreadManager::Unregister(id_, loop_.get());
  // The thread-local id is reset only when this runs on the attached thread itself; any other
  // thread keeps its own id.
  if (ThreadManager::CurrentThreadId() == id_) ThreadManager::SetCurrentThreadId(-1);
}

// ---- ScopedThreadId ----

ScopedThreadId::ScopedThreadId(int thread_id) : thread_id_(thread_id) {
  UI_REQUIRE_THREAD(-1);
  ThreadManager::SetCurrentThreadId(thread_id_);
}

ScopedThreadId::~ScopedThreadId() {
  UI_REQUIRE_THREAD(thread_id_);
  ThreadManager::SetCurrentThreadId(-1);
}

// ---- ThreadManager ----

bool ThreadManager::PostTask(int thread_id, Task task, std::source_location from) {
  std::shared_ptr<TaskLoop> loop = FindLoop(thread_id);
  // False both when no loop is registered and when the loop has quit.
  return loop && loop->Post(std::move(task), from);
}

bool ThreadManager::PostDelayedTask(int thread_id, Task task, std::chrono::milliseconds delay,
                                    std::source_location from) {
  std::shared_ptr<TaskLoop> loop = FindLoop(thread_id);
  return loop && loop->PostDelayed(std::move(task), delay, from);
}

int ThreadManager::CurrentThreadId() { return current_thread_id; }

void ThreadManager::Register(int thread_id, std::shared_ptr<TaskLoop> loop) {
  Registry& registry = GetRegistry();
  std::lock_guard lock(registry.mutex);
  // A later registration for the same id replaces the earlier one.
  registry.loops[thread_id] = std::move(loop);
}

void ThreadManager::Unregister(int thread_id, const TaskLoop* loop) {
  Registry& registry = GetRegistry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.loops.find(thread_id);
  // Comparing the loop pointer keeps an older loop's Unregister from removing a newer registration
  // of the same id.
  if (it != registry.loops.end() && it->second.get() == loop) registry.loops.erase(it);
}

void ThreadManager::SetCurrentThreadId(int thread_id) { current_thread_id = thread_id; }

}  // namespace ui
