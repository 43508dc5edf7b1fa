#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/crash_report.h"

namespace platform {
namespace {

// A sender that connects and then stalls must not hold the listener up for long.
constexpr int kReceiveTimeoutSeconds = 2;
// The running instance's answer when it took a later start's arguments.
constexpr char kTakenAnswer[] = "taken\n";
// How often a later start tries again while the running instance starts or quits.
constexpr auto kRetryPause = std::chrono::milliseconds(50);

// The socket's address. A folder path too long for sun_path is reached through the
// folder's descriptor instead.
bool MakeAddress(const std::string& folder, int folder_fd, const std::string& socket_name, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path += '/';
  path += socket_name;
  if (path.size() >= sizeof address.sun_path) {
    path = "/proc/self/fd/" + std::to_string(folder_fd) + "/" + socket_name;
    if (folder_fd < 0 || path.size() >= sizeof address.sun_path) return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

int OpenFolder(const std::string& folder) { return open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }

// The socket's own write loop: unlike platform::WriteAll it raises no SIGPIPE when the
// running instance has closed its end (a process that has not ignored SIGPIPE would end).
bool SendAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Connects to the running instance; invalid when nobody listens (yet, or any more).
UniqueFd Connect(const std::string& folder, const std::string& socket_name) {
  const UniqueFd folder_fd(OpenFolder(folder));
  sockaddr_un address;
  if (!MakeAddress(folder, folder_fd.get(), socket_name, address)) return UniqueFd();
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.valid() && connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fd.reset();
  return fd;
}

// Sends the message line and waits until `deadline` for the answer; true when the running
// instance took it. A refusal closes the connection without an answer.
bool Offer(const std::string& folder, const std::string& socket_name, const std::string& message,
           std::chrono::steady_clock::time_point deadline) {
  const UniqueFd fd = Connect(folder, socket_name);
  if (!fd.valid() || !SendAll(fd.get(), message)) return false;
  std::string answer;
  for (;;) {
    using std::chrono::milliseconds;
    const milliseconds left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{fd.get(), POLLIN, 0};
    const int ready = poll(&readable, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char block[16];
    const ssize_t n = recv(fd.get(), block, sizeof block, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    answer.append(block, static_cast<std::size_t>(n));
    if (answer.size() >= std::strlen(kTakenAnswer)) return answer.rfind(kTakenAnswer, 0) == 0;
  }
}

}  // namespace

SingleInstance::Answer::Answer(UniqueFd connection)
    : connection_(std::make_shared<const UniqueFd>(std::move(connection))) {}

void SingleInstance::Answer::Accept() const {
  // A later start that gave up waiting has closed its end: nothing to tell then.
  send(connection_->get(), kTakenAnswer, std::strlen(kTakenAnswer), MSG_NOSIGNAL | MSG_DONTWAIT);
}

SingleInstance::~SingleInstance() {
  if (listener_.joinable()) {
    const std::uint64_t one = 1;
    if (write(stop_fd_.get(), &one, sizeof one) < 0) {
      // The listener cannot be woken; shutting the socket down ends its wait as well.
      shutdown(listen_fd_.get(), SHUT_RDWR);
    }
    listener_.join();
  }
  if (listen_fd_.valid()) unlinkat(folder_fd_.get(), names_.socket.c_str(), 0);
}

SingleInstance::Role SingleInstance::Acquire(const std::string& folder) {
  if (lock_fd_.valid()) return Role::kFirst;
  folder_ = folder;
  folder_fd_.reset(OpenFolder(folder));
  if (!folder_fd_.valid()) return Role::kFailed;
  lock_fd_.reset(openat(folder_fd_.get(), names_.lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock_fd_.valid()) {
    folder_fd_.reset();
    return Role::kFailed;
  }
  while (flock(lock_fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const bool taken = errno == EWOULDBLOCK;
    lock_fd_.reset();
    folder_fd_.reset();
    return taken ? Role::kSecond : Role::kFailed;
  }
  return Role::kFirst;
}

SingleInstance::Role SingleInstance::AcquireOrHandOver(const std::string& folder,
                                                       const std::vector<std::string>& arguments,
                                                       std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const std::string message = MakeMessage(arguments) + "\n";
  for (;;) {
    const Role role = Acquire(folder);
    if (role != Role::kSecond) return role;
    if (message.size() > kMaxMessageSize) return Role::kUnheard;
    if (Offer(folder, names_.socket, message, deadline)) return Role::kSecond;
    if (std::chrono::steady_clock::now() >= deadline) return Role::kUnheard;
    std::this_thread::sleep_for(kRetryPause);
  }
}

bool SingleInstance::Listen(MessageCallback on_message) {
  if (!on_message) return false;
  return StartListening(kMaxMessageSize, true,
                        [on_message = std::move(on_message)](std::string message, Answer answer) {
                          std::vector<std::string> arguments;
                          if (ParseMessage(message, arguments)) on_message(std::move(arguments), std::move(answer));
                        });
}

bool SingleInstance::ListenRaw(std::size_t max_size, RawMessageCallback on_message) {
  if (!on_message) return false;
  // Raw senders close their end once written: they wait for no answer.
  return StartListening(max_size, false,
                        [on_message = std::move(on_message)](std::string message, Answer) {
                          on_message(std::move(message));
                        });
}

bool SingleInstance::StartListening(std::size_t max_size, bool line_mode, ReceivedCallback on_message) {
  if (!lock_fd_.valid() || listen_fd_.valid()) return false;
  const char* socket_name = names_.socket.c_str();
  sockaddr_un address;
  if (!MakeAddress(folder_, folder_fd_.get(), names_.socket, address)) return false;
  // We hold the lock, so a socket file left here belongs to an instance that is gone.
  unlinkat(folder_fd_.get(), socket_name, 0);
  listen_fd_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  stop_fd_.reset(eventfd(0, EFD_CLOEXEC));
  if (!listen_fd_.valid() || !stop_fd_.valid() ||
      bind(listen_fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    listen_fd_.reset();
    stop_fd_.reset();
    return false;
  }
  fchmodat(folder_fd_.get(), socket_name, 0600, 0);
  if (listen(listen_fd_.get(), 8) != 0) {
    unlinkat(folder_fd_.get(), socket_name, 0);
    listen_fd_.reset();
    stop_fd_.reset();
    return false;
  }
  max_message_size_ = max_size;
  line_mode_ = line_mode;
  on_message_ = std::move(on_message);
  listener_ = std::thread(&SingleInstance::Serve, this);
  return true;
}

void SingleInstance::Serve() {
  EnsureAltSignalStack();
  for (;;) {
    pollfd fds[2] = {{listen_fd_.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    UniqueFd connection(accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) continue;
    ServeOne(std::move(connection));
  }
}

void SingleInstance::ServeOne(UniqueFd connection_fd) {
  const int connection = connection_fd.get();
  ucred peer {};
  socklen_t peer_size = sizeof peer;
  if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0 || peer.uid != getuid()) return;
  const timeval timeout {kReceiveTimeoutSeconds, 0};
  setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  std::string message;
  char block[4096];
  for (;;) {
    const ssize_t n = recv(connection, block, sizeof block, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;  // timed out or failed: nothing trustworthy arrived
    if (n == 0) break;
    message.append(block, static_cast<std::size_t>(n));
    if (line_mode_ && message.find('\n') != std::string::npos) break;
    if (message.size() > max_message_size_) return;
  }
  if (line_mode_) message.resize(std::min(message.find('\n'), message.size()));
  if (message.size() > max_message_size_) return;
  on_message_(std::move(message), Answer(std::move(connection_fd)));
}

bool SingleInstance::SendRawToRunning(const std::string& folder, const std::string& socket_name,
                                      const std::string& message, std::chrono::milliseconds timeout) {
  const UniqueFd folder_fd(OpenFolder(folder));
  sockaddr_un address;
  if (!MakeAddress(folder, folder_fd.get(), socket_name, address)) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool sent = false;
  for (;;) {
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) break;
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      sent = SendAll(fd.get(), message);
      break;
    }
    const int error = errno;
    // The running instance may not listen yet: its socket is missing or left over.
    const bool starting = error == ENOENT || error == ECONNREFUSED || error == EAGAIN || error == EINTR;
    if (!starting || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return sent;
}

bool SingleInstance::ParseMessage(const std::string& line, std::vector<std::string>& arguments) {
  const nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
  if (!value.is_array()) return false;
  std::vector<std::string> result;
  for (const nlohmann::json& item : value) {
    if (!item.is_string()) return false;
    result.push_back(item.get<std::string>());
  }
  arguments = std::move(result);
  return true;
}

std::string SingleInstance::MakeMessage(const std::vector<std::string>& arguments) {
  return nlohmann::json(arguments).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace platform
