#include "services/eWebRequest/threadpool.h"

#include <algorithm>

#include "platform/crash_report.h"

namespace threadpool {

threadpool::threadpool(std::uint16_t workerCount, QueuePolicy policy) : policy(policy) {
  const std::uint16_t count = std::min(workerCount, kMaxWorkers);
  workers.reserve(count);
  try {
    while (workers.size() < count) workers.emplace_back(&threadpool::workerLoop, this);
  } catch (...) {
    stop();
    throw;
  }
}

threadpool::~threadpool() { stop(); }

void threadpool::throwStopped() { throw std::runtime_error("commit on ThreadPool is stopped."); }

void threadpool::stop() {
  {
    // Cleared under the lock, so a worker that has just seen an empty queue is already
    // waiting when the wake-up comes.
    std::lock_guard guard(lock);
    running = false;
  }
  taskReady.notify_all();
  queueSpace.notify_all();

  std::lock_guard joining(joinLock);
  for (std::thread& worker : workers) {
    if (worker.joinable()) worker.join();
  }
  workers.clear();
  std::lock_guard guard(lock);
  tasks.clear();  // never run: their futures report a broken promise
}

void threadpool::workerLoop() {
  platform::EnsureAltSignalStack();  // a stack overflow here is reported too
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock guard(lock);
      taskReady.wait(guard, [this] { return !running || !tasks.empty(); });
      if (!running && (tasks.empty() || !policy.drainOnStop)) return;
      task = std::move(tasks.front());
      tasks.pop_front();
    }
    if (policy.maxQueue != 0) queueSpace.notify_one();
    try {
      task();  // the packaged task keeps the callable's exceptions in its future
    } catch (...) {
      // Whatever still escapes must not end the worker.
    }
  }
}

}  // namespace threadpool
