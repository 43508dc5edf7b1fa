/*
 * Keeps the latest resume record under a mutex and writes it from one worker thread. AddPart
 * updates that copy and raises a flag, and the worker saves one snapshot per wake-up, so parts
 * added during a write go into the next save.
 */
#include "Orvane/upload/record_saver.h"

#include <exception>
#include <utility>

namespace upload {

RecordSaver::RecordSaver(const UploadRecorder& recorder, UploadRecord record)
    : recorder_(recorder), record_(std::move(record)), thread_([this] { Work(); }) {}

RecordSaver::~RecordSaver() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finishing_ = true;
  }
  changed_.notify_one();
  thread_.join();
}

void RecordSaver::AddPart(int number, UploadedPart part) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    record_.parts[number] = std::move(part);
    pending_ = true;
  }
  changed_.notify_one();
}

void RecordSaver::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return pending_ || finishing_; });
    // Checked before finishing_, so a pending save still runs before the thread ends.
    if (!pending_) return;
    pending_ = false;
    lock.unlock();
    SaveLatest();
    lock.lock();
  }
}

void RecordSaver::SaveLatest() {
  try {
    UploadRecord snapshot;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      snapshot = record_;
    }
    recorder_.Save(snapshot);
  } catch (const std::exception&) {
    // Out of memory: the record on disk stays behind until the next save.
  }
}

}  // namespace upload
