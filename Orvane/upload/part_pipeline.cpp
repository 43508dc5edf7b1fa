/*
 * Prepares file parts on worker threads within a window ahead of the consumer. Workers claim
 * indices in order, read and hash each part without holding the lock, and file the result by
 * index. Next waits for the lowest untaken index, so parts that finish out of order still come out
 * in order, and each take frees room for another claim.
 */
#include "Orvane/upload/part_pipeline.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <string_view>
#include <utility>

#include "common/misctools/misctools.h"

namespace upload {

PartPipeline::PartPipeline(LocalFile& file, std::vector<int> numbers, std::int64_t partSize, int threads,
                           std::size_t ahead)
    : file_(file), numbers_(std::move(numbers)), partSize_(partSize), ahead_(std::max<std::size_t>(1, ahead)) {
  try {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
  } catch (...) {
    // Needed because a std::thread that is still joinable terminates the process when the vector
    // destroys it.
    Stop();  // joins the threads that did start
    throw;
  }
}

PartPipeline::~PartPipeline() { Stop(); }

void PartPipeline::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

PreparedPart PartPipeline::Next() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return ready_.count(taken_) != 0; });
  PreparedPart part = std::move(ready_.at(taken_));
  ready_.erase(taken_++);
  lock.unlock();
  changed_.notify_all();  // room for one more part ahead
  return part;
}

void PartPipeline::Recycle(std::vector<char> buffer) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    spare_.push_back(std::move(buffer));
  }
}

void PartPipeline::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] {
      // With ahead 4 and nothing taken yet, indices 0 to 3 are claimed and a fifth claim waits for
      // Next.
      return stopping_ || claimed_ == numbers_.size() || claimed_ < taken_ + ahead_;
    });
    if (stopping_ || claimed_ == numbers_.size()) return;
    const std::size_t index = claimed_++;
    std::vector<char> buffer;
    if (!spare_.empty()) {
      buffer = std::move(spare_.back());
      spare_.pop_back();
    }
    lock.unlock();
    PreparedPart part;
    try {
      part = Prepare(index, std::move(buffer));
    } catch (const std::bad_alloc&) {
      // A failed allocation still fills the slot, so Next returns an error instead of waiting
      // forever.
      part = {numbers_[index], {}, {}, ENOMEM};
    }
    lock.lock();
    ready_.emplace(index, std::move(part));
    changed_.notify_all();
  }
}

PreparedPart PartPipeline::Prepare(std::size_t index, std::vector<char> buffer) const {
  PreparedPart part{numbers_[index], std::move(buffer), {}, 0};
  // E.g. a 10 MiB file in 4 MiB parts: part 3 starts at 8 MiB and the clamp makes it 2 MiB long.
  const std::int64_t offset = (part.number - 1) * partSize_;
  part.bytes.resize(static_cast<std::size_t>(std::clamp<std::int64_t>(file_.size - offset, 0, partSize_)));
  // Cleared first because a read that ends early returns without setting errno; that case becomes
  // EIO.
  errno = 0;
  if (!ReadExactly(file_, offset, part.bytes.data(), part.bytes.size())) {
    part.readError = errno != 0 ? errno : EIO;
  } else {
    part.md5 = GetMd5Hex(std::string_view(part.bytes.data(), part.bytes.size()));
  }
  return part;
}

}  // namespace upload
