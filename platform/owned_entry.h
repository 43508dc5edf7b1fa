#pragma once
// Files and folders a running program works in, told apart from what a killed run left
// behind. The owner holds a shared flock on the entry itself for as long as it works on
// it; the kernel drops the lock when the owner's process ends, however it ends. An entry
// is made and locked under a creation lock (a flock on `lock_folder`, an existing folder
// that all parties share: shared while making, exclusive while a clean-up looks), so a
// clean-up never finds an entry between the two.
// Entries keep their lock when renamed or rewritten in place (the lock is on the file,
// not the name).
//
// Threads: any; an OwnedEntry is used by one thread at a time.

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace platform {

class OwnedEntry {
 public:
  OwnedEntry() = default;

  // A new folder made from a mkdtemp template ("...XXXXXX"), mode 0700.
  static OwnedEntry MakeFolder(const std::string& lock_folder, std::string name_template);
  // A new empty file at path (it must not exist yet) with that mode.
  static OwnedEntry CreateFile(const std::string& lock_folder, const std::string& path, mode_t mode);

  // Empty when the entry could not be made.
  const std::string& path() const { return path_; }
  bool valid() const { return !path_.empty(); }

 private:
  std::string path_;
  UniqueFd lock_;
};

// Removes the entry (a folder with everything in it, or a file) on a thread of its own and
// returns at once. The entry stays owned until it is gone, so a start meanwhile leaves it
// to this removal; a process that ends first leaves the rest to the next start. Where no
// thread can be made it is removed before the call returns.
void RemoveInBackground(OwnedEntry entry);

// Removes each path (a file, or a folder with everything in it; a link itself, never its
// target) that no running program owns. Missing paths are skipped. Result: how many were
// removed.
std::size_t RemoveUnowned(const std::string& lock_folder, const std::vector<std::string>& paths);

}  // namespace platform
