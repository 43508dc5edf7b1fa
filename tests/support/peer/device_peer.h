#pragma once
// A remote device for tests and benchmarks: a TCP server on 127.0.0.1 that speaks the
// device link's protocol from the device's side, with faults on cue.
//
// Framed mode: every received frame (4-byte big-endian length + text) is recorded.
// File mode: frames are recorded too; "UPLOAD_FILE:<size>:<md5>" is answered with
// "UPLOAD_READY:<bytes held>" (or a scripted answer), the raw bytes that follow are
// added to what the peer holds for that MD5, and "UPLOAD_END" completes the file.
// What the peer holds survives lost connections, as on a real device.
//
// One connection at a time: a new one replaces the old. All socket work runs on the
// peer's own thread; every method may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace testpeer {

// How the peer cuts a connection: an orderly close or a reset.
enum class Cut { kFin, kRst };

inline std::ostream& operator<<(std::ostream& out, Cut cut) { return out << (cut == Cut::kFin ? "FIN" : "RST"); }

class DevicePeer {
 public:
  enum class Mode { kFramed, kFile };
  using Clock = std::chrono::steady_clock;

  struct Frame {
    int connection = 0;  // 1 for the first accepted connection
    std::string text;
    Clock::time_point received_at;
  };

  struct Announcement {
    int connection = 0;
    std::uint64_t size = 0;
    std::string md5;
  };

  // The answer to an announcement: the writes (the first after `delay`, each further
  // one `gap` after the previous one) and the offset from which raw bytes are then
  // expected (none: no bytes expected). With `stop_reading` the peer reads nothing for
  // that long after the announcement (a device busy elsewhere).
  struct ReadyReply {
    std::vector<std::string> writes;
    std::optional<std::uint64_t> expect_from;
    std::chrono::milliseconds delay{0};
    std::chrono::milliseconds gap{0};
    std::chrono::milliseconds stop_reading{0};
  };
  using ReadyScript = std::function<ReadyReply(const Announcement&, std::uint64_t held)>;

  explicit DevicePeer(Mode mode = Mode::kFramed);
  ~DevicePeer();
  DevicePeer(const DevicePeer&) = delete;
  DevicePeer& operator=(const DevicePeer&) = delete;

  // Listens on 127.0.0.1:port (0: a free port is chosen; later calls reuse the port).
  bool Listen(std::uint16_t port = 0);
  std::uint16_t port() const;
  // Closes the listening socket: connection attempts are refused until Listen(). The
  // port stays reserved for this peer meanwhile.
  void StopListening();
  // Receive buffer of connections accepted later (0: the system's, which grows).
  void SetReceiveBuffer(int bytes);

  // ---- faults ----
  // Cuts the current connection (or the next one) once it has received `bytes` bytes.
  void CloseAfter(std::uint64_t bytes, Cut how);
  void CloseNow(Cut how);
  // Stops or resumes reading from the connection.
  void SetReading(bool reading);

  // ---- writing to the link (dropped while no link is connected) ----
  void SendRaw(std::string bytes);
  void SendFrame(const std::string& text);
  static std::string MakeFrame(const std::string& text);

  // ---- file mode ----
  void SetReadyScript(ReadyScript script);
  // What the peer holds of the file with this MD5 (as if an earlier push left it).
  void Hold(const std::string& md5, std::string bytes);
  static ReadyReply DefaultReply(const Announcement& announcement, std::uint64_t held);

  // Records only the count of frames (for long runs).
  void SetKeepFrames(bool keep);
  // Keeps a pushed file's raw bytes (the default), or only counts them (a sink as fast
  // as the kernel allows): the peer then holds nothing, answers every announcement with
  // offset 0 and completed_files() stays empty.
  void SetStoreFileBytes(bool store);

  // ---- what the peer saw ----
  int connections() const;
  bool connected() const;
  std::vector<Frame> frames() const;
  std::vector<std::string> frame_texts() const;
  std::uint64_t frame_count() const;
  std::uint64_t bytes_received() const;
  // Bytes written to the link so far (what SendRaw and answers handed to the socket).
  std::uint64_t bytes_sent() const;
  // Frames (or file bytes) that a cut or closed connection ended in the middle of.
  int cut_frames() const;
  std::vector<Announcement> announcements() const;
  // Files whose bytes were complete when "UPLOAD_END" came, in order.
  std::vector<std::string> completed_files() const;
  std::uint64_t raw_bytes_received() const;
  std::optional<Clock::time_point> last_raw_byte_at() const;

  // Polls until the condition holds (peer state may be read inside); false on time-out.
  bool WaitUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Pending {
    std::string bytes;
    Clock::time_point due;
  };

  void Run();
  void AcceptLocked();
  void ReadLocked();
  void WriteLocked();
  void DrainLocked(std::size_t index);
  void ConsumeLocked(const char* data, std::size_t size);
  void TakeRawLocked(const char* data, std::size_t size);
  void OnFrameLocked(std::string text);
  void CutLocked(Cut how);
  void EndConnectionLocked();
  void Wake() const;

  const Mode mode_;
  mutable std::mutex mutex_;
  int wake_fd_ = -1;
  int listen_fd_ = -1;
  int reserve_fd_ = -1;  // keeps the port while nobody listens
  int conn_fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> draining_;  // connections closed with FIN, read until the link closes
  bool quit_ = false;

  bool reading_ = true;
  std::optional<Clock::time_point> read_again_at_;  // a pause of the reading ends then
  int receive_buffer_ = 0;
  std::optional<std::pair<std::uint64_t, Cut>> cut_after_;
  std::deque<Pending> out_;

  int connections_ = 0;
  std::uint64_t conn_bytes_ = 0;
  std::uint64_t total_bytes_ = 0;
  std::uint64_t sent_bytes_ = 0;
  std::string in_;  // received bytes not yet taken apart

  bool keep_frames_ = true;
  bool store_file_bytes_ = true;
  std::vector<Frame> frames_;
  std::uint64_t frame_count_ = 0;
  int cut_frames_ = 0;

  ReadyScript script_;
  std::map<std::string, std::string> held_;
  std::vector<Announcement> announcements_;
  std::vector<std::string> completed_;
  std::string file_md5_;
  std::uint64_t file_size_ = 0;
  std::uint64_t raw_left_ = 0;
  std::uint64_t raw_bytes_ = 0;
  std::optional<Clock::time_point> last_raw_at_;

  std::thread thread_;
};

}  // namespace testpeer
