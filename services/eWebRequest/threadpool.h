#pragma once
// A fixed set of worker threads running committed tasks in commit order.
//
// The main program runs one worker over a queue bounded at 1024 tasks and finishes the
// queue when stopped; the updater runs four workers over an unbounded queue and drops
// what is still queued when stopped.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace threadpool {

inline constexpr std::uint16_t kMaxWorkers = 16;

struct QueuePolicy {
  std::uint32_t maxQueue;  // committers wait while this many tasks are queued; 0: no bound
  bool drainOnStop;        // stopped workers finish the queue (true) or leave it (false)
};

inline constexpr QueuePolicy kMainProgramQueue{1024, true};
inline constexpr QueuePolicy kUpdaterQueue{0, false};

class threadpool {
 public:
  // Starts min(workerCount, 16) workers. If a thread cannot be started, the workers
  // already running are stopped and joined and the error reaches the caller.
  explicit threadpool(std::uint16_t workerCount, QueuePolicy policy = kMainProgramQueue);
  ~threadpool();

  threadpool(const threadpool&) = delete;
  threadpool& operator=(const threadpool&) = delete;

  // Queues f(args...) and returns the future of its result; what f throws lands in the
  // future. With a bounded queue, blocks while the queue is full. Throws
  // std::runtime_error("commit on ThreadPool is stopped.") once the pool is stopped,
  // also to a committer that was waiting for room.
  template <class F, class... Args>
  std::future<bool> commit(F&& f, Args&&... args);

  // Stops taking tasks, wakes every waiter and joins the workers (after they finished
  // or dropped the queue, by the policy). Owners that must be stopped before static
  // destruction call it themselves; later calls do nothing.
  void stop();

 private:
  void workerLoop();
  [[noreturn]] static void throwStopped();

  std::vector<std::thread> workers;
  std::deque<std::function<void()>> tasks;
  std::mutex lock;
  std::condition_variable taskReady;
  std::condition_variable queueSpace;
  const QueuePolicy policy;
  std::atomic<bool> running{true};
  std::mutex joinLock;  // one stop() joins at a time
};

template <class F, class... Args>
std::future<bool> threadpool::commit(F&& f, Args&&... args) {
  auto task = std::make_shared<std::packaged_task<bool()>>(
      [f = std::forward<F>(f), ... args = std::forward<Args>(args)]() mutable -> bool {
        return std::invoke(f, args...);
      });
  std::future<bool> result = task->get_future();
  {
    std::unique_lock guard(lock);
    if (!running) throwStopped();
    if (policy.maxQueue != 0) {
      queueSpace.wait(guard, [this] { return !running || tasks.size() < policy.maxQueue; });
      if (!running) throwStopped();
    }
    tasks.emplace_back([task] { (*task)(); });
  }
  taskReady.notify_one();
  return result;
}

}  // namespace threadpool
