#include "Orvane/upload/record_saver.h"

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
    if (!pending_) return;
    pending_ = false;
    const UploadRecord snapshot = record_;
    lock.unlock();
    recorder_.Save(snapshot);
    lock.lock();
  }
}

}  // namespace upload
