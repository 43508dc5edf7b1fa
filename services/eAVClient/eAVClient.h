#pragma once
// One TCP link from the program to a remote device. The device event loop
// (device_event_loop.h) does every socket read and write, connection event and
// reconnect timer; the protocol steps (send queue, file records, what to write next)
// run on the control thread ui::kThreadControl, which owns the send queue's order and
// every decision. It hands the head unit to the loop as one one-shot event; the loop
// writes it in chunks of at most 1024 bytes, preparing each (the next slice of a
// message, the next bytes read from a file) only when the previous one has left the
// output buffer, and tells the control thread only when the unit is through, when it
// stopped, and (once a second) how far a file has come.
//
// A link carries length-framed text messages (framing.h); a file link (owner id 0) also
// pushes files: "UPLOAD_FILE:<size>:<md5>", the device's "UPLOAD_READY:<offset>", the raw
// bytes from that offset, then "UPLOAD_END". A file counts as done only once the device's
// TCP has acknowledged every byte of it; a connection lost before that leaves it pending,
// and the next connection resumes it from the device's offset. A link never closes for
// good: after every loss it reconnects by itself after 2 to 6 seconds.
//
// Received bytes handed to the raw-data callback count as held by its owner until the
// owner calls ReleaseReceived; while kMaxHeldBytes or more are held the link reads
// nothing more, so TCP slows the device down instead of memory growing.
//
// Threads: configure (Set*) before ConnectTo; call SendMsg, SendFile, HasPendingFile and
// IsConnected on the control thread only; ConnectTo and ReleaseReceived on any thread.
// Inside, every function checks the thread its group below names: the control thread, or
// the loop thread (ui::kThreadDeviceLoop, while the device event loop runs). The connect
// callback runs on the loop thread after the control thread has been handed the
// connection, so a task it posts to the control thread finds the link connected. A
// pushed file's MD5 is computed on ui::kThreadMultiproc (on the control thread when that
// thread does not run). Destroy a link on the control thread or once that thread has
// stopped. The process must ignore SIGPIPE (a peer may reset any time).

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/eAVClient/framing.h"
#include "platform/unique_fd.h"
#include "toolkit/weak_callback.h"

struct bufferevent;

class eAVClient : public virtual ui::SupportWeakCallback {
 public:
  enum ERR_CODE : int { ERR_RECONNECTING = 2 };

  // Link states.
  static constexpr int kConnecting = -1;
  static constexpr int kConnected = 1;
  static constexpr int kClosed = 2;     // end of stream or a connection error
  static constexpr int kTimedOut = 3;

  static constexpr std::size_t kChunkLimit = 1024;
  // Received bytes the raw-data callback's owner may hold before the link stops reading.
  static constexpr std::uint64_t kMaxHeldBytes = 64u << 20;
  // Failures counted on the head message before the queue is given up.
  static constexpr int kMaxSendErrors = 10;

  // Progress codes of a file push.
  static constexpr int kFileProgress = 1;
  static constexpr int kFileDone = 0;
  static constexpr int kFileNotWritten = -1;
  static constexpr int kFileUnreadable = -2;
  // At most one progress report a second per file.
  static constexpr std::int64_t kProgressIntervalMs = 1000;

  using ConnectCallback = std::function<void(void*)>;
  using ErrorCallback = std::function<void(ERR_CODE, void*)>;
  using DisconnectCallback = std::function<void(void*, short)>;
  using RawDataCallback = std::function<void(const unsigned char*, int, void*)>;
  using WriteErrorCallback = std::function<void(std::uint64_t, void*, const char*, int)>;
  using Completion = std::function<void(bool)>;
  // (file id, path, offset, size, code)
  using FileProgressCallback =
      std::function<void(std::string, std::string, std::uint64_t, std::uint64_t, int)>;
  using ReconnectDelay = std::function<std::chrono::milliseconds()>;

  // How long a file's last bytes may go unacknowledged by the device without any
  // progress before the connection is dropped (and the file resumed on the next one).
  static constexpr std::chrono::milliseconds kDefaultAcknowledgeStall = std::chrono::seconds(30);

  // One queued unit: a whole message frame, or a file to stream (non-empty path).
  // bytes, id, path, total and file are fixed once the unit is queued: the loop thread
  // reads them while it streams the unit; the other fields are the control thread's.
  struct SEND_UNIT {
    std::vector<unsigned char> bytes;
    std::uint64_t in_flight = 0;  // handed to the loop by the last step, not yet counted
    std::uint64_t offset = 0;     // counted as sent; for a file, the position in the file
    std::string id;               // request id of a message, file id of a file
    std::string path;
    std::uint64_t total = 0;
    std::shared_ptr<const platform::UniqueFd> file;  // open while the file is pushed
    std::int64_t last_progress_ms = 0;
    Completion completion;
    std::weak_ptr<ui::WeakFlag> guard;
    int completion_thread = 0;
    int error_count = 0;
    bool acknowledged = false;  // file: the device's TCP has acknowledged every byte

    bool is_file() const { return !path.empty(); }
  };

  // A wait on the loop thread until the device's TCP has acknowledged every byte
  // written on the connection; it stands for a chunk in the send queue's order.
  struct AcknowledgeWatch {
    std::uint32_t connection = 0;
    std::uint64_t sequence = 0;
    std::uint64_t least_unacknowledged = UINT64_MAX;
    std::chrono::steady_clock::time_point progress_at;
  };

  // The head unit on its way to the loop thread, and the loop's progress through it.
  struct EVENT_CTX {
    std::uint32_t client_id = 0;
    std::shared_ptr<const SEND_UNIT> unit;
    std::uint64_t offset = 0;  // the next byte to write
    std::uint64_t end = 0;
    std::int64_t last_progress_ms = 0;
    std::uint64_t sequence = 0;    // the hand-over; its result moves the queue on
    std::uint32_t connection = 0;  // the connection it was handed over for
  };

  // How the loop thread gave a unit back: every chunk to the end handed over (written,
  // or failed and reported), or a file read that gave nothing.
  enum class StreamEnd { kWritten, kUnreadable };

  // One accepted file.
  struct File_CTX {
    int thread_id = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::string id;
    std::string md5;  // empty while it is being computed
    std::string path;
    std::weak_ptr<ui::WeakFlag> guard;
    FileProgressCallback progress;
  };

  eAVClient();
  ~eAVClient() override;

  // ---- Set-up, before ConnectTo ----
  // The link has connected (loop thread).
  void SetConnectCallback(ConnectCallback callback, void* user);
  // Kept for the creator; the link itself never calls it.
  void SetErrorCallback(ErrorCallback callback, void* user);
  // Called with ERR_RECONNECTING when the reconnect timer starts (loop thread).
  void SetReconnectNotice(ErrorCallback callback, void* user);
  // Called for every connection event other than "connected", with libevent's flags
  // (loop thread). While it is set the link does not reconnect by itself.
  void SetDisconnectCallback(DisconnectCallback callback, void* user);
  // Every block of received bytes (loop thread). They count as held by the callback's
  // owner until it calls ReleaseReceived.
  void SetRawDataCallback(RawDataCallback callback, void* user);
  // Result of a message (control thread): (owner id, user value, request id, code).
  void SetWriteErrorCallback(WriteErrorCallback callback, void* user);
  // The device id on a data link; 0 marks a file link.
  void SetOwnerId(std::uint64_t owner_id);
  // How long to wait before reconnecting; DefaultReconnectDelay unless set.
  void SetReconnectDelay(ReconnectDelay delay);
  // kDefaultAcknowledgeStall unless set.
  void SetAcknowledgeStall(std::chrono::milliseconds stall);

  // Starts connecting on the loop thread. False when the host is not a dotted IPv4
  // unicast address or the port is 0 (no link attempt at all), or when the loop does
  // not run. Called once; the link reconnects by itself afterwards.
  bool ConnectTo(const char* host, short port);

  // Queues one message (control thread). True when queued on a connected link; the
  // completion then runs on completion_thread with true once the whole frame has left,
  // while the guard lives. Not connected: false and code -1 is reported; with
  // cache_if_offline the frame is queued all the same and the link keeps its queue
  // across losses from then on.
  bool SendMsg(std::string id, const char* data, unsigned length, std::weak_ptr<ui::WeakFlag> guard,
               int completion_thread, Completion completion, bool cache_if_offline);

  // Accepts a file for pushing (control thread). True when it was accepted as the file
  // to push now (it is announced as soon as its MD5 is known); false when refused, and
  // also when accepted behind another pending file. Progress reaches `progress` on
  // `thread_id` while the guard lives; a file that cannot be read for its MD5 is
  // dropped with code -2.
  bool SendFile(std::string id, std::string path, std::weak_ptr<ui::WeakFlag> guard, int thread_id,
                FileProgressCallback progress);

  // Whether a file waits or is being pushed (control thread).
  bool HasPendingFile() const;

  // The raw-data callback's owner has taken `bytes` of what it was handed in (any thread).
  void ReleaseReceived(std::size_t bytes);

  // Connected, and the connection taken up by the control thread: what SendMsg and
  // SendFile accept (control thread).
  bool IsConnected() const;

  int state() const { return state_.load(); }
  bool offline_cache() const { return offline_cache_.load(); }
  std::uint32_t registry_id() const { return registry_id_; }
  std::uint64_t owner_id() const { return owner_id_; }
  // "host:port", the port as a signed 16-bit number.
  const std::string& label() const { return label_; }

  // 2 to 6 whole seconds, drawn at random.
  static std::chrono::milliseconds DefaultReconnectDelay();

 protected:
  // ---- control thread ----
  // One send step; does nothing while the loop thread holds the head unit.
  void Send_Core();
  void push_unit(std::shared_ptr<SEND_UNIT> unit);
  void NotifyPop();
  // Posts the progress callback to the file's thread.
  void help_call_back(const File_CTX& file, int code);

  // ---- any thread: each posts its work to the control thread ----
  void post_send_core();
  // Empties the send queue there, unless the offline cache keeps it.
  void Clear_SendQueue();
  void Write_error_report(const std::string& id, int code);
  void Sendfile_core(std::uint64_t offset, std::uint32_t connection);
  void try_send_remind_file();
  void call_FileSend_CB(const std::string& id, std::uint64_t position, int code);

  // The link of a registry id, or null (any thread).
  static eAVClient* FindById(std::uint32_t id);

  // ---- loop thread ----
  void do_connect();
  void start_reconn_timer();
  void help_reconn();
  void call_error_cb_2(short events);

  static void connect_event_cb(std::uint32_t client_id, sockaddr_in address);
  // The loop thread takes a unit over and writes its first chunk.
  static void write_chunk_cb(EVENT_CTX ctx);
  // Polls until the device's TCP has acknowledged everything written on the connection.
  static void acknowledge_check_cb(std::uint32_t client_id, AcknowledgeWatch watch);
  static void reconn_timer_cb(std::uint32_t client_id);
  static void read_cb(bufferevent* bev, void* arg);
  static void write_cb(bufferevent* bev, void* arg);
  static void event_cb(bufferevent* bev, short events, void* arg);

  // The current connection's buffer event (loop thread), none between connections.
  bufferevent* bev_ = nullptr;

 private:
  // Any thread.
  void PostToControl(std::function<void()> task) const;

  // control thread
  void OnConnected(std::uint32_t connection);
  void ReportResult(const std::string& id, int code);
  void EmptyQueue();
  void SendMessageUnit(SEND_UNIT& unit);
  void SendFileUnit(SEND_UNIT& unit);
  void OnStreamEnded(std::uint64_t sequence, std::uint64_t offset, std::int64_t last_progress_ms, StreamEnd how);
  void AwaitAcknowledgement(SEND_UNIT& unit);
  void OnFileAcknowledged(std::uint64_t sequence);
  void FinishFile(const std::shared_ptr<SEND_UNIT>& unit);
  void ComputeDigest(const std::string& id, const std::string& path);
  void OnDigest(const std::string& id, const std::string& md5);
  void HandUnitToLoop(const std::shared_ptr<SEND_UNIT>& unit);
  bool AnnounceFile(File_CTX& file);
  void RemindFirstPendingFile();
  void StartFileFromOffset(std::uint64_t offset, std::uint32_t connection);
  void ReportFile(const std::string& id, std::uint64_t position, int code);
  void DropUnreadableFile(const std::string& id);
  void RemovePendingId(const std::string& id);
  void GiveUpQueue();
  void EndConnection(const char* why);

  // loop thread
  void HandleConnected();
  void HandleLoss(short events);
  void DropConnection();
  void OfferToFileExchange(const unsigned char* data, std::size_t size);
  void ResumeReading();
  void WriteNextChunk();
  void EndStream(StreamEnd how);
  void EndConnectionOnLoop(std::uint32_t connection, const char* why);

  // Set before connecting, read anywhere afterwards.
  ConnectCallback connect_cb_;
  ErrorCallback error_cb_;
  ErrorCallback reconnect_notice_;
  DisconnectCallback _errorCb_2;
  RawDataCallback raw_data_cb_;
  WriteErrorCallback write_error_cb_;
  void* connect_user_ = nullptr;
  void* error_user_ = nullptr;
  void* reconnect_user_ = nullptr;
  void* disconnect_user_ = nullptr;
  void* raw_data_user_ = nullptr;
  void* write_error_user_ = nullptr;
  std::uint64_t owner_id_ = 0;
  ReconnectDelay reconnect_delay_;
  std::chrono::milliseconds acknowledge_stall_ = kDefaultAcknowledgeStall;
  std::string label_;
  const std::uint32_t registry_id_;
  // A copy of the weak flag, so the loop thread never goes through the virtual base
  // (whose pointer changes while a link is destroyed).
  const std::weak_ptr<ui::WeakFlag> weak_flag_;

  std::atomic<int> state_{kConnecting};
  std::atomic<bool> offline_cache_{false};
  std::atomic<bool> connect_requested_{false};
  // Counts connections; chunks and ready answers of an earlier one are not used.
  std::atomic<std::uint32_t> connection_{0};
  // Received bytes handed to the raw-data callback and not yet released.
  std::atomic<std::uint64_t> held_bytes_{0};

  // Loop thread only.
  sockaddr_in address_{};
  std::optional<EVENT_CTX> streaming_;  // the unit being written, if any
  std::size_t chunk_out_ = 0;           // bytes of the chunk in the output buffer
  std::uint64_t chunk_of_ = 0;          // the hand-over that chunk belongs to
  devlink::FrameReader file_frames_;
  bool reading_paused_ = false;  // too many received bytes held

  // Control thread only.
  std::deque<std::shared_ptr<SEND_UNIT>> queue_;
  std::map<std::string, File_CTX> files_;
  std::vector<std::string> pending_files_;
  std::uint32_t active_connection_ = 0;  // the connection the control thread has taken up; 0 once it ended one
  std::uint64_t next_sequence_ = 0;
  std::uint64_t awaited_ = 0;  // the loop's work on the head unit whose result moves it on
  std::string announced_file_;       // the head file announced and not yet answered
  std::uint32_t announced_connection_ = 0;
};
