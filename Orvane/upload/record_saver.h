#pragma once
// Saves the resume record of a running vendor upload on a thread of its own, so the
// sending thread never waits for the file system between parts. Parts confirmed while a
// save is under way go into the next save together: the record on disk is at most a few
// parts behind the server, which only means those parts are sent again after a crash.
//
// AddPart is called by the owner's thread; the destructor saves what is still pending and
// joins the thread, so the record may be removed right after.

#include <condition_variable>
#include <mutex>
#include <thread>

#include "Orvane/upload/upload_recorder.h"

namespace upload {

class RecordSaver {
 public:
  // Raises std::system_error when the thread cannot be started.
  RecordSaver(const UploadRecorder& recorder, UploadRecord record);
  ~RecordSaver();
  RecordSaver(const RecordSaver&) = delete;
  RecordSaver& operator=(const RecordSaver&) = delete;

  void AddPart(int number, UploadedPart part);

 private:
  void Work();
  void SaveLatest();

  const UploadRecorder& recorder_;
  std::mutex mutex_;
  std::condition_variable changed_;
  UploadRecord record_;
  bool pending_ = false;
  bool finishing_ = false;
  std::thread thread_;  // last: starts once the state above exists
};

}  // namespace upload
