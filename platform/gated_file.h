#pragma once
// A new file whose readers wait for it: other processes cannot open it until its owner
// has written it whole, so a reader (7-Zip reading its list) can be started before the
// content is ready and goes on as soon as it is. It rests on a write lease (fcntl
// F_SETLEASE): while the lease is held, another process's open of the file waits in the
// kernel. The kernel ends such a wait by itself after the system's lease-break-time
// (/proc/sys/fs/lease-break-time); WriteAndRelease tells when that may have come first.
//
// Threads: one at a time. Every other open of the file waits while it is held, also one
// in the owner's own process: nothing there may open it before WriteAndRelease.

#include <chrono>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace platform {

class GatedFile {
 public:
  // Creates path, which must not exist yet, with mode 0600, and holds other processes'
  // opens of it back. held() is false where that cannot be done (a file system without
  // leases): readers must then be started only after WriteAndRelease.
  explicit GatedFile(const std::string& path);
  // Lets waiting opens through (whatever the file then holds) unless WriteAndRelease did.
  ~GatedFile() = default;
  GatedFile(const GatedFile&) = delete;
  GatedFile& operator=(const GatedFile&) = delete;

  bool held() const { return held_; }

  // Writes content as the whole file and lets the waiting opens through. True when it was
  // written and no reader can have opened it before it was whole; false when it could not
  // be written (or created), or when the hold lasted so long that a reader's wait may have
  // ended first.
  bool WriteAndRelease(std::string_view content);

 private:
  UniqueFd fd_;
  bool held_ = false;
  // Until then no wait for the file can have ended by itself.
  std::chrono::steady_clock::time_point whole_until_;
};

}  // namespace platform
