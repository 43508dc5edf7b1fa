#pragma once
// Every test runs in a private world: its own HOME, XDG folders and TMPDIR under a
// fresh folder, no proxy variables. The folder is removed when the test ends.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>

namespace testsupport {

// The current test's private folder, ending with "/".
const std::string& TestDir();

// Writes a file (creating parent folders) and returns its path.
std::string WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);

// Every regular file below a folder, by its path relative to the folder, with its content;
// empty when the folder is missing.
using FileTree = std::map<std::string, std::string>;
FileTree FilesBelow(const std::string& folder);

// `size` bytes from a generator seeded with `seed`: the same bytes in every run.
std::string RandomBytes(std::size_t size, unsigned seed);

// Polls `done` until it is true or the time is up; true when it became true.
bool WaitFor(const std::function<bool()>& done,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

// While it lives, the process's address space may grow by about 1 MiB only, so no new
// thread can get its stack: shows how code copes when a thread cannot be made.
class NoRoomForThreads {
 public:
  NoRoomForThreads();
  ~NoRoomForThreads();
  NoRoomForThreads(const NoRoomForThreads&) = delete;
  NoRoomForThreads& operator=(const NoRoomForThreads&) = delete;

 private:
  unsigned long long old_soft_limit_;
};

// While it lives, the calling thread obeys file permissions even when the tests run as
// root: it drops the capabilities that override them from its effective set. So a test
// can make a file or folder unreadable with chmod whoever runs it.
class ObeyFilePermissions {
 public:
  ObeyFilePermissions();
  ~ObeyFilePermissions();
  ObeyFilePermissions(const ObeyFilePermissions&) = delete;
  ObeyFilePermissions& operator=(const ObeyFilePermissions&) = delete;

 private:
  unsigned effective_[2] = {};
  bool changed_ = false;
};

}  // namespace testsupport
