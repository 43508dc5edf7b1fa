#pragma once
// One running instance per folder: the first process locks "SingletonLock" in the folder
// and listens on the Unix socket "SingletonSocket" beside it; a later start finds the
// lock taken, sends its arguments to the running instance as one JSON line (an array of
// strings) and ends. Only processes of the same user are heard, and a message is at
// most kMaxMessageSize bytes. Lock and socket are close-on-exec, so programs we start
// never inherit them.

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"

namespace platform {

class SingleInstance {
 public:
  enum class Role {
    kFirst,   // this process holds the lock
    kSecond,  // another process holds it
    kFailed,  // the lock file cannot be opened (the folder is missing or not ours)
  };

  // Receives the arguments of a later start, on the listener thread.
  using MessageCallback = std::function<void(std::vector<std::string> arguments)>;

  static constexpr std::size_t kMaxMessageSize = 64 * 1024;

  SingleInstance() = default;
  // Stops listening, removes the socket and releases the lock.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Takes the lock in `folder` (which must exist) without waiting.
  Role Acquire(const std::string& folder);

  // After Acquire gave kFirst: listens for later starts on a thread of its own. False
  // when the socket cannot be made.
  bool Listen(MessageCallback on_message);

  // Sends the arguments to the instance that holds the lock in `folder`, retrying while
  // it is still starting (its socket not there yet) until the time is up.
  static bool SendToRunning(const std::string& folder, const std::vector<std::string>& arguments,
                            std::chrono::milliseconds timeout = std::chrono::seconds(2));

  // The arguments in a message line; false when it is not a JSON array of strings.
  static bool ParseMessage(const std::string& line, std::vector<std::string>& arguments);
  static std::string MakeMessage(const std::vector<std::string>& arguments);

 private:
  void Serve();
  void ServeOne(int connection);

  std::string folder_;
  UniqueFd lock_fd_;  // declared first, so the lock is released last
  UniqueFd folder_fd_;
  UniqueFd listen_fd_;
  UniqueFd stop_fd_;
  std::thread listener_;
  MessageCallback on_message_;
};

}  // namespace platform
