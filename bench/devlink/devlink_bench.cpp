// Throughput of the device link over loopback against the test peer, each against a
// raw socket that carries the same bytes (the floor): framed messages per second, and
// file-push MiB/s to a device that stores every byte and to one that only counts them.
// Prints one line per round and the medians. See bench/README.md.
//
//   devlink_bench [--rounds R] [--file-mib M] [--log]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"
#include "services/eAVClient/device_event_loop.h"
#include "services/eAVClient/eAVClient.h"
#include "common/logging/logging.h"
#include "common/misctools/misctools.h"
#include "tests/support/peer/device_peer.h"
#include "toolkit/thread.h"

namespace {

using bench::Median;

using Clock = std::chrono::steady_clock;
using testpeer::DevicePeer;

// Defaults apply when a flag is absent: three rounds and a 64 MiB file, with logging off unless
// "--log" is given.
struct Options {
  int rounds = 3;
  int file_mib = 64;
  bool log = false;
};

// Each Count call gets the current default as its fallback, so any flag left out keeps the value
// set in Options; "--log" is read only for its presence.
Options ParseOptions(int argc, char** argv) {
  const bench::CommandLine line(argc, argv);
  Options options;
  options.rounds = line.Count("--rounds", options.rounds);
  options.file_mib = line.Count("--file-mib", options.file_mib);
  options.log = line.Has("--log");
  return options;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs `call` as a task on the control thread and blocks the caller until it has run, returning
// its value through the future. The packaged_task sits in a shared_ptr because the posted lambda
// has to be copyable while the task itself is move-only.
template <typename F>
auto OnControl(F call) {
  using R = decltype(call());
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(call));
  std::future<R> result = task->get_future();
  ui::ThreadManager::PostTask(ui::kThreadControl, [task] { (*task)(); });
  // Blocks here until the control thread has run the task; if the call throws, get() rethrows the
  // exception on this thread.
  return result.get();
}

// Polls `done` every millisecond and returns false once the deadline has passed, true as soon as
// `done` holds; the timeout defaults to 300 s.
bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(300)) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    usleep(1000);  // rare polls: the peer's lock is not fought over
  }
  return true;
}

// Peers and links live until the end: nothing may run on the control thread when the
// links go, and a link must never retry a port that a later peer has taken over.
std::vector<std::unique_ptr<DevicePeer>> peers;
// The unique_ptrs own each peer and link, so the references from NewPeer and the pointers from
// ConnectLink stay valid until main clears these vectors.
std::vector<std::unique_ptr<eAVClient>> links;

// Listen is called before returning, so the caller can read port() straight away.
DevicePeer& NewPeer(DevicePeer::Mode mode = DevicePeer::Mode::kFramed) {
  peers.push_back(std::make_unique<DevicePeer>(mode));
  peers.back()->Listen();
  return *peers.back();
}

// Connects a new link to the peer's loopback port and polls IsConnected on the control thread for
// up to 10 s; if the connect call or that wait fails, the whole process exits.
eAVClient* ConnectLink(const DevicePeer& peer, std::uint64_t owner_id) {
  links.push_back(std::make_unique<eAVClient>());
  eAVClient* link = links.back().get();
  link->SetOwnerId(owner_id);
  if (!link->ConnectTo("127.0.0.1", static_cast<short>(peer.port())) ||
      !WaitUntil([&] { return OnControl([&] { return link->IsConnected(); }); }, std::chrono::seconds(10))) {
    std::fprintf(stderr, "link did not connect\n");
    std::exit(1);
  }
  return link;
}

// Opens a plain TCP socket to the peer with Nagle turned off, so each small frame leaves at once
// and is not held back to be merged; a failed connect ends the process.
int ConnectRaw(const DevicePeer& peer) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(peer.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

// Loops over partial sends until every byte is out. MSG_NOSIGNAL makes a closed connection return
// an error rather than raise SIGPIPE, and a zero or negative result returns false.
bool SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// ---- framed messages ----

double LinkMessagesPerSecond(std::size_t size, std::size_t count) {
  // Every measurement gets its own peer and connection, so no frames or counters carry over from
  // one round to the next.
  DevicePeer& peer = NewPeer();
  // The raw run makes the same call, so the link and the raw socket both face a peer set up the
  // same way.
  peer.SetKeepFrames(false);
  eAVClient* link = ConnectLink(peer, 1);
  const std::string payload(size, 'm');
  const auto start = Clock::now();
  // All `count` sends are queued inside one control-thread task. The clock started before the task
  // was posted, and it stops only once the peer has counted every frame, not when the send calls
  // return.
  OnControl([&] {
    for (std::size_t i = 0; i < count; ++i) {
      link->SendMsg("r", payload.data(), static_cast<unsigned>(size), {}, ui::kThreadControl, nullptr, false);
    }
    return true;
  });
  // The rate is frames over elapsed time: for example, 50000 frames counted 0.5 s after start
  // gives 100000 msg/s.
  WaitUntil([&] { return peer.frame_count() == count; });
  return static_cast<double>(count) / Seconds(Clock::now() - start);
}

double RawMessagesPerSecond(std::size_t size, std::size_t count) {
  DevicePeer& peer = NewPeer();
  peer.SetKeepFrames(false);
  const int fd = ConnectRaw(peer);
  // The frame is built once, so the timed loop only pushes the same bytes again and again with no
  // framing work.
  const std::string frame = DevicePeer::MakeFrame(std::string(size, 'm'));
  const auto start = Clock::now();
  for (std::size_t i = 0; i < count; ++i) SendAll(fd, frame.data(), frame.size());
  WaitUntil([&] { return peer.frame_count() == count; });
  const double rate = static_cast<double>(count) / Seconds(Clock::now() - start);
  // The socket is closed only after the peer has counted every frame, so closing it cannot cut the
  // measured run short.
  close(fd);
  return rate;
}

// ---- file push ----

struct PushTimes {
  double streaming = 0;  // the file offered until its last byte arrived
  double total = 0;      // until "UPLOAD_END" arrived
};

// The device either stores every byte, as the tests' peer does, or only counts them.
enum class Sink { kStoring, kCounting };

// The peer is created in file mode, and `sink` decides whether it keeps the file's bytes or only
// counts them.
DevicePeer& NewFilePeer(Sink sink) {
  DevicePeer& peer = NewPeer(DevicePeer::Mode::kFile);
  peer.SetStoreFileBytes(sink == Sink::kStoring);
  return peer;
}

// Pushes the file over a new link and times two things: the time from start to the last raw byte
// seen by the peer, and the time to the second frame. The file is named "bench<round>", so every
// push uses a name of its own.
PushTimes LinkPush(const std::string& path, std::uint64_t size, int round, Sink sink) {
  DevicePeer& peer = NewFilePeer(sink);
  eAVClient* link = ConnectLink(peer, 0);
  const auto start = Clock::now();
  OnControl([&] { return link->SendFile("bench" + std::to_string(round), path, {}, ui::kThreadControl, nullptr); });
  WaitUntil([&] { return peer.frame_count() == 2; });  // the announcement and "UPLOAD_END"
  const auto end = Clock::now();
  // A size mismatch is only reported; the timings are still returned and printed.
  if (peer.raw_bytes_received() != size) std::fprintf(stderr, "file push came out wrong\n");
  // The streaming time is measured from the peer's timestamp of its last raw byte, not from when
  // the wait returned, so the pause before "UPLOAD_END" is left out of it.
  return {Seconds(*peer.last_raw_byte_at() - start), Seconds(end - start)};
}

// The same exchange over a blocking socket, the file read in 64 KiB blocks and sent
// `send_size` bytes per send call.
double RawPush(const std::string& path, std::uint64_t size, const std::string& md5, std::size_t send_size,
               Sink sink) {
  DevicePeer& peer = NewFilePeer(sink);
  const int fd = ConnectRaw(peer);
  const auto start = Clock::now();
  // The announcement carries the byte count and the digest: a 64 MiB file gives
  // "UPLOAD_FILE:67108864:<md5>".
  const std::string announce = DevicePeer::MakeFrame("UPLOAD_FILE:" + std::to_string(size) + ":" + md5);
  SendAll(fd, announce.data(), announce.size());
  char reply[64];
  // A single recv waits for the peer's reply before any file bytes go out, just as the link must;
  // the reply's content is not checked.
  [[maybe_unused]] ssize_t got = recv(fd, reply, sizeof reply, 0);  // "UPLOAD_READY:0"
  const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> block(65536);
  ssize_t n;
  while ((n = read(file, block.data(), block.size())) > 0) {
    // Each block read is cut into pieces of `send_size`, and min shortens the last one. With 65536
    // there is one send per full block; with smaller sizes there are several per block.
    for (std::size_t at = 0; at < static_cast<std::size_t>(n); at += send_size) {
      SendAll(fd, block.data() + at, std::min(send_size, static_cast<std::size_t>(n) - at));
    }
  }
  close(file);
  // The raw exchange has no closing frame, so it counts as done once the peer has received every
  // byte of the file.
  WaitUntil([&] { return peer.raw_bytes_received() == size; });
  const double seconds = Seconds(Clock::now() - start);
  close(fd);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  // With SIGPIPE ignored, a write to a closed socket returns an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  const Options options = ParseOptions(argc, argv);
  // mkdtemp replaces the trailing XXXXXX in place, which works because std::string's data() can be
  // written to.
  std::string folder = (std::filesystem::temp_directory_path() / "devlink_bench_XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) return 1;
  if (options.log) InitFileLogger(folder, "bench.txt");
  // The device event loop and the control thread start before any peer or link, since ConnectLink
  // and OnControl depend on the control thread.
  devlink::StartDeviceEventLoop();
  ui::FrameworkThread control("kThreadControl", ui::kThreadControl);
  control.Start();

  std::printf("framed messages, %d rounds%s\n", options.rounds, options.log ? ", log on" : "");
  struct Load {
    std::size_t size, count;
  };
  for (const Load load : {Load{64, 50000}, Load{1024, 50000}, Load{16384, 4096}}) {
    std::vector<double> link_rates, raw_rates;
    for (int round = 0; round < options.rounds; ++round) {
      // Link and raw runs take turns within each round, so drift over time affects both about
      // equally.
      link_rates.push_back(LinkMessagesPerSecond(load.size, load.count));
      raw_rates.push_back(RawMessagesPerSecond(load.size, load.count));
      std::printf("  %6zu B x %zu: link %9.0f msg/s, raw socket %9.0f msg/s\n", load.size, load.count,
                  link_rates.back(), raw_rates.back());
    }
    const double link = Median(link_rates), raw = Median(raw_rates);
    // MiB/s counts 4 bytes per message on top of the payload: 100000 msg/s of 1024 B gives 100000
    // × 1028 / 1048576 ≈ 98.0 MiB/s.
    std::printf("median %6zu B: link %.0f msg/s (%.1f MiB/s), raw socket %.0f msg/s, ratio %.3f\n", load.size, link,
                link * static_cast<double>(load.size + 4) / 1048576.0, raw, link / raw);
  }

  // The size in bytes is MiB shifted left by 20: 64 gives 67108864.
  const std::uint64_t size = static_cast<std::uint64_t>(options.file_mib) << 20;
  const std::string path = folder + "/push.bin";
  {
    // With a fixed seed every run writes the same pseudo-random file, and random words barely
    // compress.
    std::mt19937_64 generator(1);
    std::vector<std::uint64_t> block(8192);
    std::ofstream out(path, std::ios::binary);
    // Each pass writes 8192 × 8 = 65536 bytes. A whole number of MiB is a multiple of that, so the
    // file comes out at exactly `size` bytes.
    for (std::uint64_t written = 0; written < size; written += block.size() * 8) {
      for (auto& word : block) word = generator();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  // The digest is worked out once, outside any timing, and reused in every raw announcement.
  const std::string md5 = GetFileMd5Hex(path);
  const double mib = static_cast<double>(size) / 1048576.0;
  // round_id keeps counting across both sinks, so every link push in the program gets a different
  // file name.
  int round_id = 0;
  for (const Sink sink : {Sink::kStoring, Sink::kCounting}) {
    std::printf("file push of %d MiB to a %s device, %d rounds\n", options.file_mib,
                sink == Sink::kStoring ? "storing" : "counting", options.rounds);
    std::vector<double> link_rates, total_rates, raw_rates, raw_small_rates;
    for (int round = 0; round < options.rounds; ++round) {
      // Each round runs the link push, then raw pushes with 64 KiB sends and with
      // kChunkLimit-sized sends.
      const PushTimes times = LinkPush(path, size, ++round_id, sink);
      raw_rates.push_back(mib / RawPush(path, size, md5, 65536, sink));
      raw_small_rates.push_back(mib / RawPush(path, size, md5, eAVClient::kChunkLimit, sink));
      link_rates.push_back(mib / times.streaming);
      total_rates.push_back(mib / times.total);
      std::printf("  link %.1f MiB/s (%.1f with the pause before the end), raw 64 KiB sends %.1f MiB/s, "
                  "raw 1024 B sends %.1f MiB/s\n",
                  link_rates.back(), total_rates.back(), raw_rates.back(), raw_small_rates.back());
    }
    const double link = Median(link_rates), raw = Median(raw_rates), raw_small = Median(raw_small_rates);
    std::printf("median: link %.1f MiB/s (%.1f with the pause), raw 64 KiB sends %.1f MiB/s (ratio %.3f), "
                "raw 1024 B sends %.1f MiB/s (ratio %.3f)\n",
                link, Median(total_rates), raw, link / raw, raw_small, link / raw_small);
  }

  // Shutdown runs in this order: the control thread stops, then the links and the peers are
  // destroyed, then the event loop stops, and finally the temporary folder is removed.
  control.Stop();
  links.clear();
  peers.clear();
  devlink::StopDeviceEventLoop();
  std::filesystem::remove_all(folder);
  return 0;
}
