#pragma once
// One running instance per folder: the first process locks a lock file in the folder
// ("SingletonLock" unless named otherwise) and listens on a Unix socket beside it
// ("SingletonSocket"); a later start finds the lock taken and hands its message to the
// running instance. Messages are either one JSON line (an array of strings: the later
// start's arguments), which the running instance answers (taken, or refused while it
// quits: the later start then waits for it to end and becomes the first instance), or
// raw bytes that end when the sender closes, unanswered. Only processes of the same user
// are heard, and a message has a size limit. Lock and socket are close-on-exec, so
// programs we start never inherit them. The lock dies with its holder, so a killed
// instance never blocks the next start.
//
// Threads: an instance is made, used and destroyed by one thread (its owner's); the
// message callbacks run on the listener thread; an Answer may be given on any thread.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"

namespace platform {

class SingleInstance {
 public:
  enum class Role {
    kFirst,    // this process holds the lock
    kSecond,   // another process holds it (and, after AcquireOrHandOver, took the arguments)
    kFailed,   // the lock file cannot be opened (the folder is missing or not ours)
    kUnheard,  // AcquireOrHandOver: the holder neither took the arguments nor let go in time
  };

  // The names of the lock file and of the socket inside the folder.
  struct Names {
    std::string lock = "SingletonLock";
    std::string socket = "SingletonSocket";
  };

  // The running instance's answer to one later start. Accept() tells the later start that
  // its arguments were taken, and it ends; an answer that goes without Accept() refuses
  // them, and the later start waits for this instance to let the lock go. Copies share the
  // one connection, which closes when the last copy goes. Any thread.
  class Answer {
   public:
    void Accept() const;

   private:
    friend class SingleInstance;
    explicit Answer(UniqueFd connection);
    std::shared_ptr<const UniqueFd> connection_;
  };

  // Receives the arguments of a later start and the answer to give it, on the listener
  // thread.
  using MessageCallback = std::function<void(std::vector<std::string> arguments, Answer answer)>;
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

  // A later start: takes the lock in `folder` as Acquire does, or hands the arguments to
  // the instance that holds it and waits for its answer. While that instance is still
  // starting (no socket yet) or refuses (it quits), tries again until it has let the lock
  // go or `wait` has passed. kFirst: this process holds the lock now; kSecond: the holder
  // took the arguments; kUnheard: neither in time (also for arguments over the size limit).
  Role AcquireOrHandOver(const std::string& folder, const std::vector<std::string>& arguments,
                         std::chrono::milliseconds wait);
  // Sends raw bytes to the socket `socket_name` in `folder`, retrying while the running
  // instance is still starting (its socket not there yet) until the time is up.
  static bool SendRawToRunning(const std::string& folder, const std::string& socket_name,
                               const std::string& message,
                               std::chrono::milliseconds timeout = std::chrono::seconds(2));

  // The arguments in a message line; false when it is not a JSON array of strings.
  static bool ParseMessage(const std::string& line, std::vector<std::string>& arguments);
  static std::string MakeMessage(const std::vector<std::string>& arguments);

 private:
  // A message and the answer to give its sender.
  using ReceivedCallback = std::function<void(std::string message, Answer answer)>;

  bool StartListening(std::size_t max_size, bool line_mode, ReceivedCallback on_message);
  void Serve();
  void ServeOne(UniqueFd connection);

  UniqueFd lock_fd_;  // declared first, so the lock is released last
  UniqueFd folder_fd_;
  UniqueFd listen_fd_;
  UniqueFd stop_fd_;
  std::thread listener_;
  const Names names_;
  std::string folder_;
  std::size_t max_message_size_ = kMaxMessageSize;
  bool line_mode_ = true;  // a message ends at its first line end (else when the sender closes)
  ReceivedCallback on_message_;
};

}  // namespace platform
