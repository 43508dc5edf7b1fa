/*
 * Plays the device side of the link on one background thread. Run polls an eventfd for wake-ups,
 * the listening socket, the single live connection and connections being drained after a FIN,
 * holding mutex_ except while poll waits. Public methods change the shared state under that mutex
 * and call Wake so the thread rebuilds its poll set. Received bytes pass from ReadLocked to
 * ConsumeLocked, which splits out length-prefixed frames and, after an announcement, raw file
 * bytes. OnFrameLocked records frames and queues timed answers in out_, which WriteLocked sends
 * once due. held_ outlives every connection.
 */
#include "tests/support/peer/device_peer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace testpeer {
namespace {

constexpr std::size_t kReadSize = 65536;
// 256u << 20 is 268435456 bytes.
constexpr std::uint32_t kMaxFrame = 256u << 20;  // longer lengths mean the stream is out of step
constexpr char kUploadFile[] = "UPLOAD_FILE:";
constexpr char kUploadEnd[] = "UPLOAD_END";

// A linger of zero seconds makes close send a reset and drop unsent data, instead of an orderly
// FIN.
void CloseWithReset(int fd) {
  linger hard{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(fd);
}

// Parses "UPLOAD_FILE:<size>:<md5>". For example, "UPLOAD_FILE:10:abc" gives size 10 and md5
// "abc". A missing prefix, a size without digits or too large for 64 bits, or no ':' after the
// digits gives nullopt; the md5 may be empty.
std::optional<DevicePeer::Announcement> ParseAnnouncement(const std::string& text) {
  if (text.rfind(kUploadFile, 0) != 0) return std::nullopt;
  const char* begin = text.data() + std::strlen(kUploadFile);
  const char* end = text.data() + text.size();
  DevicePeer::Announcement announcement;
  auto [next, error] = std::from_chars(begin, end, announcement.size);
  if (error != std::errc() || next == end || *next != ':') return std::nullopt;
  announcement.md5.assign(next + 1, end);
  return announcement;
}

}  // namespace

DevicePeer::DevicePeer(Mode mode) : mode_(mode) {
  // Non-blocking, so emptying the counter never stalls the thread. It is created before the thread
  // starts because Run polls it from its first round.
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread(&DevicePeer::Run, this);
}

// quit_ is set under the lock and Wake interrupts poll. Descriptors are closed only after join, so
// the thread never polls a closed one.
DevicePeer::~DevicePeer() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  Wake();
  thread_.join();
  for (int fd : draining_) close(fd);
  if (conn_fd_ >= 0) close(conn_fd_);
  if (listen_fd_ >= 0) close(listen_fd_);
  if (reserve_fd_ >= 0) close(reserve_fd_);
  close(wake_fd_);
}

// Each write adds 1 to the eventfd counter and makes it readable. A failed write leaves it
// readable anyway, so the result is ignored.
void DevicePeer::Wake() const {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = write(wake_fd_, &one, sizeof one);
}

namespace {

// Shares the port with our own other sockets (the next listener, the reservation).
int PortSocket() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int on = 1;
  if (fd >= 0) {
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  }
  return fd;
}

// Takes a fixed port (0 lets the kernel choose) and only binds, unlike the testsupport helper.
bool BindLoopback(int fd, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

// Does nothing while already listening. Otherwise it binds the given port or, for 0, the port from
// an earlier call, which is itself 0 the first time, so the kernel chooses. For example, Listen()
// gets a free port, and after StopListening, Listen() binds that same port again.
bool DevicePeer::Listen(std::uint16_t port) {
  std::lock_guard lock(mutex_);
  if (listen_fd_ >= 0) return true;
  const int fd = PortSocket();
  if (fd < 0) return false;
  // Set before listening, so accepted connections start with it and never grow it.
  if (receive_buffer_ > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer_, sizeof receive_buffer_);
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (!BindLoopback(fd, port != 0 ? port : port_) || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return false;
  }
  // Read back because the bind may have asked for port 0.
  port_ = ntohs(address.sin_port);
  listen_fd_ = fd;
  // A bound socket that never listens keeps the port ours while nobody listens: other
  // tests' servers and the links' own connects then never get it, and attempts to
  // connect are refused.
  if (reserve_fd_ < 0) {
    reserve_fd_ = PortSocket();
    if (reserve_fd_ >= 0 && !BindLoopback(reserve_fd_, port_)) {
      close(reserve_fd_);
      reserve_fd_ = -1;
    }
  }
  // Lets the thread add the new socket to its poll set.
  Wake();
  return true;
}

std::uint16_t DevicePeer::port() const {
  std::lock_guard lock(mutex_);
  return port_;
}

// reserve_fd_ stays bound, so the port remains this peer's until the destructor.
void DevicePeer::StopListening() {
  std::lock_guard lock(mutex_);
  if (listen_fd_ < 0) return;
  // The peer's thread may be polling the socket, and poll holds it open past close():
  // a link's connection could still be taken in there, and reset only later. Shutting it
  // down refuses every attempt from now on.
  shutdown(listen_fd_, SHUT_RDWR);
  close(listen_fd_);
  listen_fd_ = -1;
  Wake();
}

void DevicePeer::SetReceiveBuffer(int bytes) {
  std::lock_guard lock(mutex_);
  receive_buffer_ = bytes;
}

// If the connection has already passed the limit it is cut at once; otherwise ReadLocked stops
// reading exactly at the limit. Set with no connection, the limit waits for the next one, and
// CloseAfter(0, ...) cuts that connection as soon as it is accepted.
void DevicePeer::CloseAfter(std::uint64_t bytes, Cut how) {
  std::lock_guard lock(mutex_);
  cut_after_ = std::make_pair(bytes, how);
  if (conn_fd_ >= 0 && conn_bytes_ >= bytes) CutLocked(how);
  Wake();
}

void DevicePeer::CloseNow(Cut how) {
  std::lock_guard lock(mutex_);
  if (conn_fd_ >= 0) CutLocked(how);
  Wake();
}

// Clearing read_again_at_ lets an explicit call override a pause started by a reply's
// stop_reading.
void DevicePeer::SetReading(bool reading) {
  std::lock_guard lock(mutex_);
  reading_ = reading;
  read_again_at_.reset();
  Wake();
}

// Queued as due now, so it is sent on the thread's next round. out_ is emptied when the connection
// ends, so bytes never reach a later connection.
void DevicePeer::SendRaw(std::string bytes) {
  std::lock_guard lock(mutex_);
  if (conn_fd_ < 0) return;
  out_.push_back({std::move(bytes), Clock::now()});
  Wake();
}

void DevicePeer::SendFrame(const std::string& text) { SendRaw(MakeFrame(text)); }

// Prefixes a 4-byte big-endian length truncated to 32 bits. For example, a 300-byte text gets the
// bytes 00 00 01 2C in front.
std::string DevicePeer::MakeFrame(const std::string& text) {
  const auto length = static_cast<std::uint32_t>(text.size());
  std::string frame{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                    static_cast<char>(length >> 8), static_cast<char>(length)};
  return frame + text;
}

void DevicePeer::SetReadyScript(ReadyScript script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

void DevicePeer::Hold(const std::string& md5, std::string bytes) {
  std::lock_guard lock(mutex_);
  held_[md5] = std::move(bytes);
}

// Answers "UPLOAD_READY:<held>" and expects raw bytes from offset held. For example, size 10 with
// 4 bytes held gives "UPLOAD_READY:4" and 6 raw bytes expected. With 10 held, expect_from stays
// empty and no raw bytes are expected.
DevicePeer::ReadyReply DevicePeer::DefaultReply(const Announcement& announcement, std::uint64_t held) {
  ReadyReply reply;
  reply.writes.push_back(MakeFrame("UPLOAD_READY:" + std::to_string(held)));
  if (held < announcement.size) reply.expect_from = held;
  return reply;
}

void DevicePeer::SetKeepFrames(bool keep) {
  std::lock_guard lock(mutex_);
  keep_frames_ = keep;
}

void DevicePeer::SetStoreFileBytes(bool store) {
  std::lock_guard lock(mutex_);
  store_file_bytes_ = store;
}

int DevicePeer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

bool DevicePeer::connected() const {
  std::lock_guard lock(mutex_);
  return conn_fd_ >= 0;
}

std::vector<DevicePeer::Frame> DevicePeer::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::vector<std::string> DevicePeer::frame_texts() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> texts;
  for (const Frame& frame : frames_) texts.push_back(frame.text);
  return texts;
}

std::uint64_t DevicePeer::frame_count() const {
  std::lock_guard lock(mutex_);
  return frame_count_;
}

std::uint64_t DevicePeer::bytes_received() const {
  std::lock_guard lock(mutex_);
  return total_bytes_;
}

std::uint64_t DevicePeer::bytes_sent() const {
  std::lock_guard lock(mutex_);
  return sent_bytes_;
}

int DevicePeer::cut_frames() const {
  std::lock_guard lock(mutex_);
  return cut_frames_;
}

std::vector<DevicePeer::Announcement> DevicePeer::announcements() const {
  std::lock_guard lock(mutex_);
  return announcements_;
}

std::vector<std::string> DevicePeer::completed_files() const {
  std::lock_guard lock(mutex_);
  return completed_;
}

std::uint64_t DevicePeer::raw_bytes_received() const {
  std::lock_guard lock(mutex_);
  return raw_bytes_;
}

std::optional<DevicePeer::Clock::time_point> DevicePeer::last_raw_byte_at() const {
  std::lock_guard lock(mutex_);
  return last_raw_at_;
}

// Does not hold mutex_, so done may call the locking accessors. It checks every millisecond.
bool DevicePeer::WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// ---- the peer's thread ----

void DevicePeer::Run() {
  std::unique_lock lock(mutex_);
  while (!quit_) {
    // Ends a pause begun by a reply's stop_reading.
    if (read_again_at_ && Clock::now() >= *read_again_at_) {
      reading_ = true;
      read_again_at_.reset();
    }
    std::vector<pollfd> fds;
    fds.push_back({wake_fd_, POLLIN, 0});
    // Positions are recorded so results can be matched after poll, because the poll set is rebuilt
    // every round.
    const int listen_index = listen_fd_ >= 0 ? static_cast<int>(fds.size()) : -1;
    if (listen_fd_ >= 0) fds.push_back({listen_fd_, POLLIN, 0});
    const int conn_index = conn_fd_ >= 0 ? static_cast<int>(fds.size()) : -1;
    int timeout_ms = -1;
    if (conn_fd_ >= 0) {
      // Without POLLIN the kernel buffer fills and the link's sends stall. poll still reports
      // POLLHUP and POLLERR, which reach ReadLocked below.
      short events = reading_ ? POLLIN : 0;
      if (!out_.empty()) {
        // Only the front entry's due time is checked; entries are queued in due order.
        const auto wait = out_.front().due - Clock::now();
        if (wait <= Clock::duration::zero()) {
          events |= POLLOUT;
        } else {
          // Rounded up so poll never wakes before the write is due. For example, a 1.2 ms wait
          // becomes 2 ms.
          timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
        }
      }
      fds.push_back({conn_fd_, events, 0});
    }
    if (read_again_at_) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*read_again_at_ - Clock::now());
      // A resume time already past gives a timeout of 0, so poll returns at once.
      const int wait_ms = static_cast<int>(std::max<std::int64_t>(wait.count(), 0));
      timeout_ms = timeout_ms < 0 ? wait_ms : std::min(timeout_ms, wait_ms);
    }
    const std::size_t drain_begin = fds.size();
    for (int fd : draining_) fds.push_back({fd, POLLIN, 0});

    // Public methods run while poll waits, and their Wake ends the wait.
    lock.unlock();
    poll(fds.data(), fds.size(), timeout_ms);
    lock.lock();
    if (quit_) break;

    // Resets the counter so the next poll blocks again.
    if (fds[0].revents & POLLIN) {
      std::uint64_t count;
      [[maybe_unused]] ssize_t ignored = read(wake_fd_, &count, sizeof count);
    }
    // The sockets may have changed while the lock was free; act only on the same ones.
    if (listen_index >= 0 && fds[listen_index].fd == listen_fd_ && (fds[listen_index].revents & POLLIN)) {
      AcceptLocked();
    }
    if (conn_index >= 0 && fds[conn_index].fd == conn_fd_) {
      const short revents = fds[conn_index].revents;
      // A hang-up or error also goes through ReadLocked, where recv returning 0 or failing ends
      // the connection.
      if (revents & (POLLIN | POLLHUP | POLLERR)) ReadLocked();
      // Checked again because ReadLocked may have ended the connection.
      if (conn_fd_ >= 0 && (revents & POLLOUT)) WriteLocked();
    }
    for (std::size_t i = fds.size(); i-- > drain_begin;) {
      if (fds[i].revents == 0) continue;
      auto it = std::find(draining_.begin(), draining_.end(), fds[i].fd);
      // Looked up by descriptor value because DrainLocked erases from draining_ and shifts the
      // positions.
      if (it != draining_.end()) DrainLocked(static_cast<std::size_t>(it - draining_.begin()));
    }
  }
}

// A new connection replaces the old one, which is cut with FIN. TCP_NODELAY sends small frames
// without delay.
void DevicePeer::AcceptLocked() {
  const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  if (conn_fd_ >= 0) CutLocked(Cut::kFin);
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  conn_fd_ = fd;
  ++connections_;
  conn_bytes_ = 0;
  if (cut_after_ && cut_after_->first == 0) CutLocked(cut_after_->second);
}

void DevicePeer::ReadLocked() {
  // 64 KiB kept off the stack. Only the peer's thread calls this.
  static thread_local char buffer[kReadSize];
  std::size_t want = sizeof buffer;
  // Caps the read so exactly the limit is taken before the cut. For example, with a limit of 100
  // and 90 bytes read so far, want is 10.
  if (cut_after_) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, cut_after_->first - conn_bytes_));
  const ssize_t n = recv(conn_fd_, buffer, want, 0);
  // No data yet, or an interrupted call: the connection is still open.
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  // 0 is the link's orderly close and any other failure is an error; both end the connection.
  if (n <= 0) {
    close(conn_fd_);
    EndConnectionLocked();
    return;
  }
  conn_bytes_ += static_cast<std::uint64_t>(n);
  total_bytes_ += static_cast<std::uint64_t>(n);
  ConsumeLocked(buffer, static_cast<std::size_t>(n));
  if (conn_fd_ >= 0 && cut_after_ && conn_bytes_ >= cut_after_->first) CutLocked(cut_after_->second);
}

// Sends due entries in order. A partial send leaves the rest at the front for the next POLLOUT.
void DevicePeer::WriteLocked() {
  while (!out_.empty() && out_.front().due <= Clock::now()) {
    std::string& bytes = out_.front().bytes;
    const ssize_t n = send(conn_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) return;  // full or broken: the read side notices a broken connection
    sent_bytes_ += static_cast<std::uint64_t>(n);
    bytes.erase(0, static_cast<std::size_t>(n));
    if (!bytes.empty()) return;
    out_.pop_front();
  }
}

// A connection cut with FIN is read and discarded until the link closes or fails. Closing it with
// unread data would send a reset instead of the orderly close.
void DevicePeer::DrainLocked(std::size_t index) {
  char buffer[4096];
  const ssize_t n = recv(draining_[index], buffer, sizeof buffer, 0);
  if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) return;
  close(draining_[index]);
  draining_.erase(draining_.begin() + static_cast<std::ptrdiff_t>(index));
}

// Appends to what is held for the file being pushed and records the bytes and the time.
void DevicePeer::TakeRawLocked(const char* data, std::size_t size) {
  if (store_file_bytes_) held_[file_md5_].append(data, size);
  raw_left_ -= size;
  raw_bytes_ += size;
  last_raw_at_ = Clock::now();
}

void DevicePeer::ConsumeLocked(const char* data, std::size_t size) {
  // Raw file bytes are taken straight from the read while nothing waits before them.
  if (in_.empty() && raw_left_ > 0) {
    // Takes as much as the file still needs, without copying into in_.
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(raw_left_, size));
    TakeRawLocked(data, take);
    data += take;
    size -= take;
  }
  // The loop alternates: once OnFrameLocked sets raw_left_, the bytes after that frame are raw.
  // For example, frame "UPLOAD_FILE:3:x" followed by "abc" and another frame: "abc" goes to the
  // file and frame parsing resumes after it.
  in_.append(data, size);
  std::size_t pos = 0;
  for (;;) {
    if (raw_left_ > 0) {
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(raw_left_, in_.size() - pos));
      // Buffer used up while file bytes are still owed.
      if (take == 0) break;
      TakeRawLocked(in_.data() + pos, take);
      pos += take;
      continue;
    }
    // The 4-byte length is not complete yet.
    if (in_.size() - pos < 4) break;
    const auto* p = reinterpret_cast<const unsigned char*>(in_.data() + pos);
    const std::uint32_t length = static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
                                 static_cast<std::uint32_t>(p[2]) << 8 | p[3];
    if (length > kMaxFrame) {
      // Out of step: record what came and start over, so the test sees the fault.
      OnFrameLocked(in_.substr(pos));
      pos = in_.size();
      break;
    }
    // Waits for the rest of the frame.
    if (in_.size() - pos - 4 < length) break;
    std::string text = in_.substr(pos + 4, length);
    pos += 4 + length;
    OnFrameLocked(std::move(text));
  }
  // Erased once at the end instead of once per frame.
  in_.erase(0, pos);
}

// Every frame is counted. In framed mode nothing else happens.
void DevicePeer::OnFrameLocked(std::string text) {
  ++frame_count_;
  if (keep_frames_) frames_.push_back({connections_, text, Clock::now()});
  if (mode_ != Mode::kFile) return;
  if (std::optional<Announcement> announcement = ParseAnnouncement(text)) {
    announcement->connection = connections_;
    announcements_.push_back(*announcement);
    // operator[] creates an empty entry for an MD5 not seen before.
    std::string& held = held_[announcement->md5];
    const ReadyReply reply = script_ ? script_(*announcement, held.size()) : DefaultReply(*announcement, held.size());
    // Set even when no raw bytes follow, so "UPLOAD_END" can complete a file that is already fully
    // held.
    file_md5_ = announcement->md5;
    file_size_ = announcement->size;
    // Cuts what is held back to the offset and expects the rest. For example, size 10 with 7 bytes
    // held and expect_from 4 leaves 4 held and raw_left_ at 6. An offset at or past the size
    // expects nothing.
    if (reply.expect_from && *reply.expect_from < announcement->size) {
      held.resize(static_cast<std::size_t>(*reply.expect_from));
      raw_left_ = announcement->size - held.size();
    }
    if (reply.stop_reading.count() > 0) {
      reading_ = false;
      read_again_at_ = Clock::now() + reply.stop_reading;
    }
    // Writes are due at delay, delay + gap, and so on. For example, a delay of 50 ms and a gap of
    // 10 ms put three writes at 50, 60 and 70 ms.
    auto due = Clock::now() + reply.delay;
    for (const std::string& bytes : reply.writes) {
      out_.push_back({bytes, due});
      due += reply.gap;
    }
    return;
  }
  // Completes only when the bytes held equal the announced size.
  if (text == kUploadEnd && !file_md5_.empty()) {
    const std::string& held = held_[file_md5_];
    if (held.size() == file_size_) completed_.push_back(held);
  }
}

// RST closes at once. FIN shuts down only the sending side and passes the descriptor to draining_.
// The limit is cleared so it fires once.
void DevicePeer::CutLocked(Cut how) {
  if (how == Cut::kRst) {
    CloseWithReset(conn_fd_);
  } else {
    shutdown(conn_fd_, SHUT_WR);
    draining_.push_back(conn_fd_);
  }
  cut_after_.reset();
  EndConnectionLocked();
}

// Does not close the descriptor; callers close it or hand it to draining_.
void DevicePeer::EndConnectionLocked() {
  conn_fd_ = -1;
  if (read_again_at_) {  // a pause after an answer ends with its connection
    reading_ = true;
    read_again_at_.reset();
  }
  // Counts a connection that ended in the middle of a frame or with file bytes still owed.
  if (!in_.empty() || raw_left_ > 0) ++cut_frames_;
  in_.clear();
  raw_left_ = 0;
  // Pending answers never reach a later connection.
  out_.clear();
}

}  // namespace testpeer
