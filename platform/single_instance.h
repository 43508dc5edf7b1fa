#pragma once
// One running instance per folder: the first process locks a lock file in the folder
// ("SingletonLock" unless named otherwise) and listens on a Unix socket beside it
// ("SingletonSocket"); a later start finds the lock taken, sends its message to the
// running instance and ends. Messages are either one JSON line (an array of strings: the
// later start's arguments) or raw bytes that end when the sender closes. Only processes
// of the same user are heard, and a message has a size limit. Lock and socket are
// close-on-exec, so programs we start never inherit them. The lock dies with its
// holder, so a killed instance never blocks the next start.

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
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

  // The names of the lock file and of the socket inside the folder.
  struct Names {
    std::string lock = "SingletonLock";
    std::string socket = "SingletonSocket";
  };

  // Receives the arguments of a later start, on the listener thread.
  using MessageCallback = std::function<void(std::vector<std::string> arguments)>;
  // Receives the bytes of a raw message, on the listener thread.
  using RawMessageCallback = std::function<void(std::string message)>;

  static constexpr std::size_t kMaxMessageSize = 64 * 1024;

  SingleInstance() = default;
  explicit SingleInstance(Names names) : names_(std::move(names)) {}
  // Stops listening, removes the socket and releases the lock.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Takes the lock in `folder` (which must exist) without waiting.
  Role Acquire(const std::string& folder);

  // After Acquire gave kFirst: listens for later starts on a thread of its own. False
  // when the socket cannot be made or a listener runs already.
  bool Listen(MessageCallback on_message);
  // As Listen for raw messages: the bytes a sender wrote before closing its end, at most
  // max_size (a longer message, or one not ended within 2 seconds, is dropped).
  bool ListenRaw(std::size_t max_size, RawMessageCallback on_message);

  // Sends the arguments to the instance that holds the lock in `folder` (default names),
  // retrying while it is still starting (its socket not there yet) until the time is up.
  static bool SendToRunning(const std::string& folder, const std::vector<std::string>& arguments,
                            std::chrono::milliseconds timeout = std::chrono::seconds(2));
  // Sends raw bytes to the socket `socket_name` in `folder`, retrying as SendToRunning.
  static bool SendRawToRunning(const std::string& folder, const std::string& socket_name,
                               const std::string& message,
                               std::chrono::milliseconds timeout = std::chrono::seconds(2));

  // The arguments in a message line; false when it is not a JSON array of strings.
  static bool ParseMessage(const std::string& line, std::vector<std::string>& arguments);
  static std::string MakeMessage(const std::vector<std::string>& arguments);

 private:
  bool StartListening(std::size_t max_size, bool line_mode, RawMessageCallback on_message);
  void Serve();
  void ServeOne(int connection);

  UniqueFd lock_fd_;  // declared first, so the lock is released last
  UniqueFd folder_fd_;
  UniqueFd listen_fd_;
  UniqueFd stop_fd_;
  std::thread listener_;
  const Names names_;
  std::string folder_;
  std::size_t max_message_size_ = kMaxMessageSize;
  bool line_mode_ = true;  // a message ends at its first line end (else when the sender closes)
  RawMessageCallback on_message_;
};

}  // namespace platform
