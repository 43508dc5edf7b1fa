// The link itself: registry, set-up, connecting, connection events, reconnects, reading,
// and writing the unit the control thread handed over chunk by chunk. Everything named
// *_cb, every connection step and every chunk runs on the loop thread.

#include "services/eAVClient/eAVClient.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <random>
#include <unordered_map>

#include "services/eAVClient/device_address.h"
#include "services/eAVClient/device_event_loop.h"
#include "common/logging/logging.h"
#include "common/misctools/misctools.h"
#include "common/text/textcodec.h"
#include "toolkit/thread.h"
#include "toolkit/thread_check.h"

namespace {

// Frames the file link keeps for the ready answer; longer ones are skipped.
constexpr std::size_t kFileLinkFrameLimit = 4096;
// Each bufferevent_read in read_cb takes at most this many bytes, and the loop repeats until the
// input is empty.
constexpr std::size_t kReceiveBufferSize = 65536;
// How often a wait for the device's acknowledgement looks at the socket.
constexpr auto kAcknowledgePoll = std::chrono::milliseconds(20);

// Maps ids to live links, so that loop callbacks, which carry only an id, either find the link or
// learn that it has been destroyed.
struct Registry {
  std::mutex mutex;
  std::unordered_map<std::uint32_t, eAVClient*> links;
  std::uint32_t counter = 0;
};

Registry& GetRegistry() {
  static auto* registry = new Registry;  // never destroyed: links may outlive static objects
  return *registry;
}

std::uint32_t Register(eAVClient* link) {
  Registry& registry = GetRegistry();
  std::lock_guard lock(registry.mutex);
  // Pre-increment makes the first id 1.
  const std::uint32_t id = ++registry.counter;
  registry.links[id] = link;
  return id;
}

// Reads up to `size` bytes at `offset`; fewer only at the end of the file or on an error.
std::size_t ReadAt(int fd, std::uint64_t offset, unsigned char* into, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    // pread leaves the file offset alone, so chunks are read by position; EINTR retries, and 0
    // (end of file) or another error stops with the bytes read so far.
    const ssize_t n = pread(fd, into + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// The id travels in libevent's void* argument instead of the link pointer, so a callback that
// fires after the link is gone finds nothing in the registry rather than a freed object.
void* IdArg(std::uint32_t id) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)); }
std::uint32_t ArgId(void* arg) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(arg)); }

unsigned long long Ull(std::uint64_t value) { return static_cast<unsigned long long>(value); }

}  // namespace

eAVClient::eAVClient()
    : registry_id_(Register(this)), weak_flag_(GetWeakFlag()), file_frames_(kFileLinkFrameLimit) {}

eAVClient::~eAVClient() {
  {
    Registry& registry = GetRegistry();
    std::lock_guard lock(registry.mutex);
    registry.links.erase(registry_id_);
  }
  // Once removed from the registry no loop callback finds the link; one hop through the
  // loop waits for a callback that found it earlier, then frees the connection there.
  devlink::RunOnDeviceLoopAndWait([this] {
    // The connection is freed on the loop thread, where all its callbacks run; when the loop does
    // not run, RunOnDeviceLoopAndWait runs this on the calling thread after the loop thread has
    // ended.
    if (bev_ == nullptr) return;
    bufferevent_free(bev_);
    bev_ = nullptr;
  });
}

eAVClient* eAVClient::FindById(std::uint32_t id) {
  Registry& registry = GetRegistry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.links.find(id);
  return it == registry.links.end() ? nullptr : it->second;
}

void eAVClient::SetConnectCallback(ConnectCallback callback, void* user) {
  connect_cb_ = std::move(callback);
  connect_user_ = user;
}

void eAVClient::SetErrorCallback(ErrorCallback callback, void* user) {
  error_cb_ = std::move(callback);
  error_user_ = user;
}

void eAVClient::SetReconnectNotice(ErrorCallback callback, void* user) {
  reconnect_notice_ = std::move(callback);
  reconnect_user_ = user;
}

void eAVClient::SetDisconnectCallback(DisconnectCallback callback, void* user) {
  _errorCb_2 = std::move(callback);
  disconnect_user_ = user;
}

void eAVClient::SetRawDataCallback(RawDataCallback callback, void* user) {
  raw_data_cb_ = std::move(callback);
  raw_data_user_ = user;
}

void eAVClient::SetWriteErrorCallback(WriteErrorCallback callback, void* user) {
  write_error_cb_ = std::move(callback);
  write_error_user_ = user;
}

void eAVClient::SetOwnerId(std::uint64_t owner_id) { owner_id_ = owner_id; }

void eAVClient::SetReconnectDelay(ReconnectDelay delay) { reconnect_delay_ = std::move(delay); }

void eAVClient::SetAcknowledgeStall(std::chrono::milliseconds stall) { acknowledge_stall_ = stall; }

std::chrono::milliseconds eAVClient::DefaultReconnectDelay() {
  // One generator per thread, seeded once; each delay is a whole number of seconds from 2 to 6.
  thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<int> seconds(2, 6);
  return std::chrono::seconds(seconds(generator));
}

void eAVClient::PostToControl(std::function<void()> task) const {
  ui::ThreadManager::PostTask(ui::kThreadControl, ui::WeakCallback(weak_flag_, std::move(task)));
}

// ---- connecting ----

bool eAVClient::ConnectTo(const char* host, short port) {
  sockaddr_in address{};
  // The address is checked before connect_requested_ is set, so a refused address leaves the link
  // free to connect later.
  if (!devlink::ParseDeviceAddress(host, port, address)) {
    ORV_LOG("error", "refused device address %s:%d", host ? host : "", port);
    return false;
  }
  // Only the first accepted call posts a connect; later calls return true and keep the earlier
  // address and label.
  if (connect_requested_.exchange(true)) {
    ORV_LOG("tcp", "cliend has connected, %s", label_.c_str());
    return true;
  }
  label_ = FormatString("%s:%d", host, port);
  const std::uint32_t id = registry_id_;
  if (devlink::PostToDeviceLoop([id, address] { connect_event_cb(id, address); })) return true;
  // The loop refused the task, so the flag is cleared and a later call can try again.
  connect_requested_ = false;
  return false;
}

void eAVClient::connect_event_cb(std::uint32_t client_id, sockaddr_in address) {
  UI_REQUIRE_THREAD(ui::kThreadDeviceLoop);
  // The lookup drops the request when the link was destroyed after the task was posted.
  eAVClient* link = FindById(client_id);
  if (link == nullptr) return;
  link->address_ = address;
  link->do_connect();
}

void eAVClient::do_connect() {
  UI_REQUIRE_THREAD(ui::kThreadDeviceLoop);
  // Each attempt resets the file-link frames, the stream and the outstanding chunk, so nothing of
  // an earlier connection carries over.
  state_ = kConnecting;
  file_frames_.Reset();
  streaming_.reset();
  chunk_out_ = 0;
  reading_paused_ = false;  // a new buffer event reads; read_cb pauses it again if need be
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ORV_LOG("error", "tcp socket failed: %d, %s", errno, label_.c_str());
    start_reconn_timer();
    return;
  }
  const int on = 1;
  // Keep-alive lets an idle dead peer be noticed, and TCP_NODELAY sends small writes at once; the
  // results of both calls are not checked.
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ORV_LOG("tcp", "sock no block");

  bufferevent* bev = bufferevent_socket_new(devlink::DeviceEventBase(), fd,
                                            BEV_OPT_CLOSE_ON_FREE | BEV_OPT_THREADSAFE);
  if (bev == nullptr) {
    close(fd);
    start_reconn_timer();
    return;
  }
  // The callbacks get the registry id, not this, so they look the link up afresh on every event.
  bufferevent_setcb(bev, read_cb, write_cb, event_cb, IdArg(registry_id_));
  bufferevent_enable(bev, EV_READ | EV_WRITE);
  // Zero here only means the attempt has started; its outcome reaches event_cb later as
  // BEV_EVENT_CONNECTED or an error.
  if (bufferevent_socket_connect(bev, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0) {
    ORV_LOG("error", "tcp reconn fail");
    bufferevent_free(bev);
    // With a disconnect callback set, no reconnect timer is started here, as in HandleLoss.
    if (_errorCb_2) {
      ORV_LOG("tcp", "cli's _errorCb_2 have %llu, %s", Ull(owner_id_), label_.c_str());
      return;
    }
    start_reconn_timer();
    return;
  }
  // bev_ is set only after the connect has started, so every earlier failure leaves it null.
  bev_ = bev;
}

void eAVClient::start_reconn_timer() {
  UI_REQUIRE_THREAD(ui::kThreadDeviceLoop);
  // Queued sends are dropped before the wait, and reconnect_notice_ hears ERR_RECONNECTING each
  // time a retry is scheduled.
  Clear_SendQueue();
  if (reconnect_notice_) reconnect_notice_(ERR_RECONNECTING, reconnect_user_);
  // A delay function set with SetReconnectDelay replaces the random default of 2 to 6 seconds.
  const std::chrono::milliseconds delay = reconnect_delay_ ? reconnect_delay_() : DefaultReconnectDelay();
  const std::uint32_t id = registry_id_;
  // When the loop has stopped, the timer is refused and no further attempt follows.
  if (!devlink::PostDelayedToDeviceLoop([id] { reconn_timer_cb(id); }, delay)) {
    ORV_LOG("error", "reconnect timer not added, %s", label_.c_str());
  }
}

void eAVClient::reconn_timer_cb(std::uint32_t client_id) {
  UI_REQUIRE_THREAD(ui::kThreadDeviceLoop);
  if (eAVClient* link = FindById(client_id)) link->help_reconn();
}

void eAVClient::help_reconn() {
  UI_REQUIRE_THREAD(ui::kThreadDeviceLoop);
  ORV_LOG("tcp", "help_reconn %llu, %s", Ull(owner_id_), label_.c_str());
  do_connect();
}

void eAVClient::call_error_cb_2(short events) {
  UI_REQUIRE_THREAD(ui::kThreadDeviceLoop);
  const int user = static_cast<int>(reinterpret_cast<std::intptr_t>(disconnect_user_));
  ORV_LOG("error", "will call_error_cb_2 %llu, %d, %s", Ull(owner_id_), user, label_.c_str());
  if (!_errorCb_2) return;
  ORV_LOG("error", "done! call_error_cb_2 %llu, %d, %s", Ull(owner_id_), user, label_.c_str());
  _errorCb_2(disconnect_user_, events);
}

// ---- connection events ----

void eAVClient::event_cb(bufferevent*, short events, void* arg) {
  UI_REQUIRE_THREAD(ui::kThreadDeviceLoop);
  eAVClient* link = FindById(ArgId(arg));
  if (link == nullptr) return;
  const char* label = link->label_.c_str();
  const unsigned long long owner = Ull(link->owner_id_);
  ORV_LOG("tcp", "event_cb events:0x%0x, %llu, %s", static_cast<unsigned>(static_cast<unsigned short>(events)),
          owner, label);
  // When several bits are set, EOF wins over error, and error over timeout; for example,
  // READING|EOF counts as end of file. A connected event and an event with none of these bits skip
  // HandleLoss, and the latter only tells the disconnect callback.
  if (events & BEV_EVENT_EOF) {
    link->state_ = kClosed;
    ORV_LOG("error", "BEV_EVENT_EOF (eof). %llu, %s", owner, label);
  } else if (events & BEV_EVENT_ERROR) {
    link->state_ = kClosed;
    ORV_LOG("error", "Got an error on the connection IOCP? %llu, %s", owner, label);
  } else if (events & BEV_EVENT_TIMEOUT) {
    link->state_ = kTimedOut;
    ORV_LOG("error", "Connection time out. %llu, %s", owner, label);
  } else if (events & BEV_EVENT_CONNECTED) {
    link->HandleConnected();
    return;
  } else {
    ORV_LOG("error", "unnkow error %llu, %s", owner, label);
    link->call_error_cb_2(events);
    return;
  }
  link->HandleLoss(events);
}

void eAVClient::HandleLoss(short events) {
  UI_REQUIRE_THREAD(ui::kThreadDeviceLoop);
  call_error_cb_2(events);
  DropConnection();
  if (_errorCb_2) {
    ORV_LOG("error", "disconnect, start connect Original installation ip %llu, %s", Ull(owner_id_), label_.c_str());
    return;
  }
  start_reconn_timer();
}

void eAVClient::HandleConnected() {
  UI_REQUIRE_THREAD(ui::kThreadDeviceLoop);
  // A connection to itself would only hear its own bytes, so it is handled as a lost connection.
  if (devlink::IsConnectedToItself(bufferevent_getfd(bev_))) {
    state_ = kClosed;
    ORV_LOG("error", "connected to itself, closed. %llu, %s", Ull(owner_id_), label_.c_str());
    HandleLoss(BEV_EVENT_ERROR);
    return;
  }
  // fetch_add returns the old count, so the first connection is numbered 1; the number tags
  // control-thread work, so streams and acknowledgement waits of an older connection can be told
  // apart.
  const std::uint32_t connection = connection_.fetch_add(1) + 1;
  state_ = kConnected;
  // The control thread takes the connection up before the creator hears of it, so
  // whatever the creator sends in answer goes out on this connection.
  PostToControl([this, connection] { OnConnected(connection); });
  if (connect_cb_) connect_cb_(connect_user_);
  ORV_LOG("tcp", "CONNECTED ok %llu, %s", Ull(owner_id_), label_.c_str());
}

void eAVClient::DropConnection() {
  UI_REQUIRE_THREAD(ui::kThreadDeviceLoop);
  if (bev_ == nullptr) return;
  // Callbacks are cleared and events disabled before the free, so no callback of this connection
  // reaches the link afterwards.
  bufferevent_setcb(bev_, nullptr, nullptr, nullptr, nullptr);
  bufferevent_disable(bev_, EV_READ | EV_WRITE);
  bufferevent_free(bev_);  // closes the socket
  bev_ = nullptr;
  // The control thread takes the queue up afresh on the next connection.
  streaming_.reset();
  chunk_out_ = 0;
}

// ---- reading and writing ----

void eAVClient::read_cb(bufferevent* bev, void* arg) {
  UI_REQUIRE_THREAD(ui::kThreadDeviceLoop);
  eAVClient* link = FindById(ArgId(arg));
  if (link == nullptr) return;
  // Only the loop thread reads, so one buffer serves every link.
  static unsigned char buffer[kReceiveBufferSize];
  for (;;) {
    const std::size_t count = bufferevent_read(bev, buffer, sizeof buffer);
    if (count == 0) break;
    if (link->raw_data_cb_) {
      link->held_bytes_ += count;  // before the owner can release them
      link->raw_data_cb_(buffer, static_cast<int>(count), link->raw_data_user_);
    }
    // Links whose owner id is 0 also pass every byte read to the file exchange.
    if (link->owner_id_ == 0) link->OfferToFileExchange(buffer, count);
  }
  // The check runs after the input is drained; once held bytes reach kMaxHeldBytes, reading stops
  // and further data waits in the socket until ReleaseReceived brings the count back under the
  // limit.
  if (!link->reading_paused_ && link->held_bytes_.load() >= kMaxHeldBytes) {
    bufferevent_disable(bev, EV_READ);
    link->reading_paused_ = true;
    ORV_LOG("tcp", "received data not taken yet, reading paused %llu, %s", Ull(link->owner_id_),
            link->label_.c_str());
  }
}

void eAVClient::ReleaseReceived(std::size_t bytes) {
  // fetch_sub returns the old value. With a limit of 100, releasing 10 from 105 leaves 95 and
  // resumes reading, while releasing from 95 or from 120 does not.
  const std::uint64_t before = held_bytes_.fetch_sub(bytes);
  // Only the release that brings the count below the limit resumes reading.
  if (before < kMaxHeldBytes || before - bytes >= kMaxHeldBytes) return;
  const std::uint32_t id = registry_id_;
  // Resuming is posted because reading_paused_ and bufferevent_enable belong to the loop thread;
  // ResumeReading checks again, since more bytes may be held by then.
  devlink::PostToDeviceLoop([id] {
    if (eAVClient* link = FindById(id)) link->ResumeReading();
  });
}

void eAVClient::ResumeReading() {
  UI_REQUIRE_THREAD(ui::kThreadDeviceLoop);
  if (!reading_paused_ || held_bytes_.load() >= kMaxHeldBytes) return;
  reading_paused_ = false;
  if (bev_ != nullptr) bufferevent_enable(bev_, EV_READ);
  ORV_LOG("tcp", "reading resumed %llu, %s", Ull(owner_id_), label_.c_str());
}

void eAVClient::write_cb(bufferevent* bev, void* arg) {
  UI_REQUIRE_THREAD(ui::kThreadDeviceLoop);
  eAVClient* link = FindById(ArgId(arg));
  // chunk_out_ is nonzero only while a chunk from WriteNextChunk is outstanding, and the next
  // chunk waits until libevent has handed the whole output buffer to the socket.
  if (link == nullptr || link->chunk_out_ == 0) return;
  if (evbuffer_get_length(bufferevent_get_output(bev)) != 0) return;
  // Only one chunk is in flight at a time; the next one is written from here once the previous one
  // has drained.
  const std::size_t drained = link->chunk_out_;
  link->chunk_out_ = 0;
  if (!link->streaming_) return;
  EVENT_CTX& stream = *link->streaming_;
  // A chunk of a unit the control thread gave up only holds the next unit back.
  if (stream.sequence == link->chunk_of_) stream.offset += drained;
  // For example, with end 10 and offset 6, a drained chunk of 4 makes offset 10 and ends the
  // stream as written.
  if (stream.offset == stream.end) {
    link->EndStream(StreamEnd::kWritten);
    return;
  }
  link->WriteNextChunk();
}

void eAVClient::acknowledge_check_cb(std::uint32_t client_id, AcknowledgeWatch watch) {
  UI_REQUIRE_THREAD(ui::kThreadDeviceLoop);
  eAVClient* link = FindById(client_id);
  if (link == nullptr) return;
  // A lost connection ends the wait: its file stays pending for the next connection.
  if (link->bev_ == nullptr || link->state_ != kConnected || link->connection_.load() != watch.connection) return;
  int unacknowledged_in_socket = 0;
  // SIOCOUTQ gives the bytes still in the kernel send queue, unsent or unacknowledged; a failing
  // ioctl counts as 0.
  if (ioctl(bufferevent_getfd(link->bev_), SIOCOUTQ, &unacknowledged_in_socket) != 0) unacknowledged_in_socket = 0;
  const std::uint64_t unacknowledged = evbuffer_get_length(bufferevent_get_output(link->bev_)) +
                                       static_cast<std::uint64_t>(std::max(unacknowledged_in_socket, 0));
  // An empty libevent buffer and an empty kernel queue mean the device has acknowledged every byte
  // written so far.
  if (unacknowledged == 0) {
    link->PostToControl([link, sequence = watch.sequence] { link->OnFileAcknowledged(sequence); });
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  // Any drop in outstanding bytes counts as progress and restarts the stall clock; the connection
  // ends only after acknowledge_stall_ passes with no drop.
  if (unacknowledged < watch.least_unacknowledged) {
    watch.least_unacknowledged = unacknowledged;
    watch.progress_at = now;
  } else if (now - watch.progress_at >= link->acknowledge_stall_) {
    ORV_LOG("error", "device acknowledges nothing (%llu bytes outstanding), %s", Ull(unacknowledged),
            link->label_.c_str());
    link->EndConnectionOnLoop(watch.connection, "no acknowledgement");
    return;
  }
  // The watch is copied into the next poll, which carries its updated least count and progress
  // time forward every 20 ms.
  devlink::PostDelayedToDeviceLoop([client_id, watch] { acknowledge_check_cb(client_id, watch); }, kAcknowledgePoll);
}

void eAVClient::write_chunk_cb(EVENT_CTX ctx) {
  UI_REQUIRE_THREAD(ui::kThreadDeviceLoop);
  eAVClient* link = FindById(ctx.client_id);
  if (link == nullptr) return;
  // The new stream replaces whatever streaming_ held.
  link->streaming_ = std::move(ctx);
  // A chunk still in the output buffer goes first; its drain starts this unit.
  if (link->chunk_out_ == 0) link->WriteNextChunk();
}

void eAVClient::WriteNextChunk() {
  UI_REQUIRE_THREAD(ui::kThreadDeviceLoop);
  EVENT_CTX& stream = *streaming_;
  const SEND_UNIT& unit = *stream.unit;
  // A stream writes only on the connection it was handed over for: a stream tagged 3 after a
  // reconnect to 4 writes nothing.
  const bool current = bev_ != nullptr && state_ == kConnected && connection_.load() == stream.connection;
  // A chunk is at most kChunkLimit bytes and never goes past end.
  const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(stream.end - stream.offset, kChunkLimit));
  unsigned char file_chunk[kChunkLimit];
  const unsigned char* chunk = file_chunk;
  std::size_t length = size;
  if (!current) {
    // Handed over for a connection that is gone: nothing is written.
  } else if (unit.is_file()) {
    // A short read writes only what was read, and write_cb advances the offset by that length; a
    // read of 0 (end of file or error) ends the stream as unreadable.
    length = ReadAt(unit.file->get(), stream.offset, file_chunk, size);
    if (length == 0) {
      EndStream(StreamEnd::kUnreadable);
      return;
    }
    ORV_LOG("tcp", "fread file size:%llu/%llu", Ull(stream.offset + length), Ull(stream.end));
    const std::int64_t now = GetTickMilliseconds();
    // Progress is reported on the first chunk and then at most once per kProgressIntervalMs.
    if (stream.last_progress_ms == 0 || now - stream.last_progress_ms > kProgressIntervalMs) {
      call_FileSend_CB(unit.id, stream.offset, kFileProgress);
      stream.last_progress_ms = now;
    }
  } else {
    // In-memory units are handed to bufferevent_write straight from their bytes, without going
    // through file_chunk.
    chunk = unit.bytes.data() + stream.offset;
  }
  if (current && bufferevent_write(bev_, chunk, length) == 0) {
    chunk_out_ = length;
    chunk_of_ = stream.sequence;
    return;
  }
  // A chunk counts as sent once handed over, whatever became of it; the control thread
  // decides what follows.
  if (!unit.is_file()) Write_error_report(unit.id, -1);
  stream.offset += length;
  EndStream(StreamEnd::kWritten);
}

void eAVClient::EndConnectionOnLoop(std::uint32_t connection, const char* why) {
  UI_REQUIRE_THREAD(ui::kThreadDeviceLoop);
  if (bev_ == nullptr || state_ != kConnected || connection_.load() != connection) return;  // gone already
  ORV_LOG("error", "%s, connection dropped %llu, %s", why, Ull(owner_id_), label_.c_str());
  state_ = kClosed;
  HandleLoss(BEV_EVENT_ERROR);
}

void eAVClient::EndStream(StreamEnd how) {
  UI_REQUIRE_THREAD(ui::kThreadDeviceLoop);
  // The stream is moved out and cleared before posting, so write_chunk_cb can start a new stream
  // while the control thread handles this end.
  const EVENT_CTX stream = std::move(*streaming_);
  streaming_.reset();
  // Sequence, offset and last progress time are captured by value, since streaming_ is empty by
  // the time the task runs.
  PostToControl([this, sequence = stream.sequence, offset = stream.offset, last = stream.last_progress_ms, how] {
    OnStreamEnded(sequence, offset, last, how);
  });
}
