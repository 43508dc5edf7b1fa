#pragma once
// Reads and hashes the parts of a vendor upload ahead of their sending, on a few threads
// of its own that live as long as the pipeline (the parts are independent, and MD5 is the
// slow step: one core hashes slower than a local link sends). At most `ahead` parts wait
// read and hashed; the owner takes them in the order given and hands each buffer back when
// the part has been sent, so memory stays at (ahead + 1) parts.
//
// Next and Recycle are called by the owner's thread only; the destructor stops the threads
// (a part being hashed is finished first) and joins them.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Orvane/upload/local_file.h"

namespace upload {

struct PreparedPart {
  int number = 0;
  std::vector<char> bytes;
  std::string md5;    // lower-case hex
  int readError = 0;  // errno when the file could not be read whole
};

class PartPipeline {
 public:
  // numbers: the parts to prepare, in sending order; part n covers the bytes from
  // (n - 1) × partSize, partSize long or up to the end of the file. Raises
  // std::system_error when no thread can be started.
  PartPipeline(LocalFile& file, std::vector<int> numbers, std::int64_t partSize, int threads, std::size_t ahead);
  ~PartPipeline();
  PartPipeline(const PartPipeline&) = delete;
  PartPipeline& operator=(const PartPipeline&) = delete;

  // The next part in order, once it is ready. Only as many calls as there are numbers.
  PreparedPart Next();
  // A sent part's buffer, for a later part.
  void Recycle(std::vector<char> buffer);

 private:
  void Stop();
  void Work();
  PreparedPart Prepare(std::size_t index, std::vector<char> buffer) const;

  LocalFile& file_;
  const std::vector<int> numbers_;
  const std::int64_t partSize_;
  const std::size_t ahead_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t claimed_ = 0;  // index of the next part a thread takes up
  std::size_t taken_ = 0;    // index of the next part Next returns
  std::map<std::size_t, PreparedPart> ready_;
  std::vector<std::vector<char>> spare_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace upload
