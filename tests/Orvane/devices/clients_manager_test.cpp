// The manager's links against loopback device peers: connection reports, the file
// port rule, heartbeats beside a waiting file, and refused sends.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Orvane/devices/eClientsManager.h"
#include "services/eAVClient/device_event_loop.h"
#include "tests/Orvane/devices/peer_ports.h"
#include "tests/support/peer/device_peer.h"
#include "tests/support/test_env.h"
#include "toolkit/thread.h"

namespace {

using namespace std::chrono_literals;
using devices_test::ListenOnFilePort;
using testpeer::DevicePeer;

constexpr std::uint64_t kDevice = 77;
constexpr char kHost[] = "127.0.0.1";

short Port(const DevicePeer& peer) { return static_cast<short>(peer.port()); }

bool Holds(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

class ClientsManagerTest : public ::testing::Test {
 protected:
  struct Answer {
    std::string request_id;
    std::string text;
    int thread = 0;
  };

  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);  // as the program does at start-up
    ASSERT_TRUE(devlink::StartDeviceEventLoop());
    ASSERT_TRUE(control_.Start());
    eClientsManager::Reports reports;
    reports.connected = [this](std::uint64_t device_id) {
      std::lock_guard lock(mutex_);
      connected_.push_back(device_id);
      connect_threads_.push_back(ui::ThreadManager::CurrentThreadId());
    };
    reports.message = [this](std::uint64_t, std::string& message) {
      std::lock_guard lock(mutex_);
      message_sizes_.push_back(message.size());
    };
    manager_.SetReports(std::move(reports));
  }
  void TearDown() override { control_.Stop(); }

  // The answer a refused send of request_id gives, recorded with its thread.
  eClientsManager::RefusedAnswer Refusal(const std::string& request_id) {
    return [this, request_id](std::string text) {
      std::lock_guard lock(mutex_);
      answers_.push_back({request_id, text, ui::ThreadManager::CurrentThreadId()});
    };
  }

  // Waits until the control thread has run everything posted so far.
  void Flush() {
    std::promise<void> done;
    ASSERT_TRUE(ui::ThreadManager::PostTask(ui::kThreadControl, [&done] { done.set_value(); }));
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  }
  // Lets the device loop take up what it was handed and the socket events that came back
  // at once (a refusal on loopback), then the control thread what the loop handed on. A
  // task posted to the loop runs in the pass it wakes the loop for, ahead of the events
  // that woke with it: the third one runs after them.
  void Drain() {
    for (int pass = 0; pass < 3; ++pass) devlink::RunOnDeviceLoopAndWait([] {});
    Flush();
  }

  std::size_t ConnectCount(std::uint64_t device_id) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(connected_.begin(), connected_.end(), device_id));
  }
  std::vector<Answer> answers() const {
    std::lock_guard lock(mutex_);
    return answers_;
  }

  // Repeats the heartbeat until `peer` has received it (the link may still be connecting).
  bool HeartbeatUntilSeen(const DevicePeer& peer, const std::string& text) {
    return testsupport::WaitFor([&] {
      manager_.SendHeartbeat(kDevice, "hb", text, Refusal("hb"));
      return peer.WaitUntil([&] { return Holds(peer.frame_texts(), text); }, 100ms);
    });
  }

  eClientsManager manager_;
  ui::FrameworkThread control_{"kThreadControl", ui::kThreadControl};
  mutable std::mutex mutex_;
  std::vector<std::uint64_t> connected_;
  std::vector<int> connect_threads_;
  std::vector<Answer> answers_;
  std::vector<std::size_t> message_sizes_;
};

TEST_F(ClientsManagerTest, EveryConnectionIsReportedAndARepeatedConnectOnlyWhenConnected) {
  DevicePeer data;
  DevicePeer file;
  ASSERT_TRUE(data.Listen());
  ASSERT_TRUE(ListenOnFilePort(file));
  manager_.Connect(kDevice, kHost, Port(data), Port(file));
  ASSERT_TRUE(testsupport::WaitFor([&] { return ConnectCount(kDevice) == 1; }));
  // The links count as connected once the kernel is; the devices accept a moment later.
  ASSERT_TRUE(data.WaitUntil([&] { return data.connected(); }));
  ASSERT_TRUE(file.WaitUntil([&] { return file.connected(); }));

  // Known and connected: reported again at once, whatever address is given now.
  manager_.Connect(kDevice, "10.1.2.3", 1, 1);
  ASSERT_TRUE(testsupport::WaitFor([&] { return ConnectCount(kDevice) == 2; }));

  // A lost connection comes back by itself and is reported again.
  data.CloseNow(testpeer::Cut::kFin);
  ASSERT_TRUE(testsupport::WaitFor([&] { return ConnectCount(kDevice) == 3; }, 15s));
  // The link may report its connection before the peer's thread has counted the accept.
  EXPECT_TRUE(data.WaitUntil([&] { return data.connections() == 2; }));
  EXPECT_EQ(file.connections(), 1);
  EXPECT_EQ(connect_threads_, std::vector<int>(3, ui::kThreadControl));
}

TEST_F(ClientsManagerTest, ADeviceStillConnectingIsReportedOnlyWhenItConnects) {
  DevicePeer data;
  DevicePeer file;
  ASSERT_TRUE(data.Listen());
  const std::uint16_t port = data.port();
  data.StopListening();
  ASSERT_TRUE(ListenOnFilePort(file));
  manager_.Connect(kDevice, kHost, static_cast<short>(port), Port(file));
  manager_.Connect(kDevice, kHost, static_cast<short>(port), Port(file));
  Flush();
  Drain();  // the first attempt was refused
  EXPECT_EQ(ConnectCount(kDevice), 0u);

  ASSERT_TRUE(data.Listen(port));
  ASSERT_TRUE(testsupport::WaitFor([&] { return ConnectCount(kDevice) == 1; }, 15s));
  Drain();
  EXPECT_EQ(ConnectCount(kDevice), 1u);
}

TEST_F(ClientsManagerTest, AFilePortNotAboveZeroAsSixteenBitsMeansTheDataPort) {
  const struct {
    const char* name;
    bool own_file_port;
    short file_port;
  } cases[] = {
      {"own file port", true, 0}, {"0", false, 0}, {"-1", false, -1}, {"32768", false, static_cast<short>(32768)},
  };
  std::uint64_t device_id = 1000;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    DevicePeer data;
    DevicePeer file;
    ASSERT_TRUE(data.Listen());
    ASSERT_TRUE(ListenOnFilePort(file));
    manager_.Connect(++device_id, kHost, Port(data), test.own_file_port ? Port(file) : test.file_port);
    if (test.own_file_port) {
      EXPECT_TRUE(file.WaitUntil([&] { return file.connections() == 1; }));
    } else {
      // Both links reach the data port (the peer keeps one connection at a time).
      EXPECT_TRUE(data.WaitUntil([&] { return data.connections() >= 2; }));
      EXPECT_EQ(file.connections(), 0);
    }
  }
}

TEST_F(ClientsManagerTest, AHeartbeatGoesOnTheFileLinkOnlyWhileNoFileWaitsThere) {
  DevicePeer data;
  DevicePeer file(DevicePeer::Mode::kFile);
  file.SetReadyScript([](const DevicePeer::Announcement&, std::uint64_t) { return DevicePeer::ReadyReply{}; });
  ASSERT_TRUE(data.Listen());
  ASSERT_TRUE(ListenOnFilePort(file));
  manager_.Connect(kDevice, kHost, Port(data), Port(file));
  ASSERT_TRUE(testsupport::WaitFor([&] { return ConnectCount(kDevice) == 1; }));
  ASSERT_TRUE(HeartbeatUntilSeen(file, "ping-1"));
  EXPECT_TRUE(data.WaitUntil([&] { return Holds(data.frame_texts(), "ping-1"); }));

  // The device never answers the announcement: the file stays waiting on its link.
  const std::string path = testsupport::WriteFile(testsupport::TestDir() + "push.bin", std::string(3000, 'p'));
  const auto guard = std::make_shared<ui::WeakFlag>();
  manager_.SendFile(kDevice, "f1", path, guard, ui::kThreadControl,
                    [](std::string, std::string, std::uint64_t, std::uint64_t, int) {});
  ASSERT_TRUE(file.WaitUntil([&] { return file.announcements().size() == 1; }));

  manager_.SendHeartbeat(kDevice, "hb", "ping-2", Refusal("hb"));
  ASSERT_TRUE(data.WaitUntil([&] { return Holds(data.frame_texts(), "ping-2"); }));
  // What the file link was handed before the data link has left; the device needs but a
  // moment to read it.
  Drain();
  EXPECT_FALSE(file.WaitUntil([&] { return Holds(file.frame_texts(), "ping-2"); }, 200ms));
  EXPECT_TRUE(answers().empty());
}

TEST_F(ClientsManagerTest, RefusedSendsAreAnsweredAndOnlyDataIsKeptForTheNextConnection) {
  DevicePeer data;
  DevicePeer file;
  ASSERT_TRUE(data.Listen());
  const std::uint16_t port = data.port();
  data.StopListening();
  ASSERT_TRUE(ListenOnFilePort(file));

  // Unknown devices: nothing is sent or answered.
  manager_.SendData(kDevice, "u1", "lost", Refusal("u1"));
  manager_.SendHeartbeat(kDevice, "u2", "lost", Refusal("u2"));
  Flush();
  EXPECT_TRUE(answers().empty());

  manager_.Connect(kDevice, kHost, static_cast<short>(port), Port(file));
  manager_.SendData(kDevice, "d1", "kept", Refusal("d1"));
  manager_.SendHeartbeat(kDevice, "h1", "dropped", Refusal("h1"));
  Flush();
  const std::vector<Answer> refused = answers();
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0].request_id, "d1");
  EXPECT_EQ(refused[1].request_id, "h1");
  for (const Answer& answer : refused) {
    EXPECT_EQ(answer.text, R"({"code":-1})");
    EXPECT_EQ(answer.thread, ui::kThreadControl);
  }

  ASSERT_TRUE(data.Listen(port));
  ASSERT_TRUE(data.WaitUntil([&] { return Holds(data.frame_texts(), "kept"); }, 15s));
  // Whatever else the link had queued would follow at once; the device needs but a moment
  // to read it.
  Drain();
  EXPECT_FALSE(data.WaitUntil([&] { return data.frame_count() > 1; }, 200ms));
  EXPECT_EQ(data.frame_texts(), std::vector<std::string>{"kept"});
}

// A manager whose write-error callback the test may call as a link would.
class ReportingManager : public eClientsManager {
 public:
  using eClientsManager::Write_error_report;
};

TEST_F(ClientsManagerTest, AWriteErrorFromAnyThreadIsReportedOnTheControlThread) {
  ReportingManager manager;
  std::promise<std::pair<std::string, int>> given_up;
  eClientsManager::Reports reports;
  reports.given_up = [&given_up](std::uint64_t, const std::string& request_id, int) {
    given_up.set_value({request_id, ui::ThreadManager::CurrentThreadId()});
  };
  manager.SetReports(std::move(reports));
  manager.Write_error_report(kDevice, nullptr, "r1", -1);  // on the test's thread
  auto result = given_up.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), std::make_pair(std::string("r1"), static_cast<int>(ui::kThreadControl)));
}

// The largest buffer the system gives a TCP socket for receiving or sending.
std::uint64_t LargestSocketBuffer(const std::string& setting) {
  std::istringstream values(testsupport::ReadFile("/proc/sys/net/ipv4/" + setting));
  std::uint64_t least = 0, initial = 0, largest = 0;
  values >> least >> initial >> largest;
  return largest;
}

// While the control thread is busy, a device that floods its data link is held back by
// TCP: the link stops reading once 64 MiB wait for the control thread.
TEST_F(ClientsManagerTest, AFloodWaitsInTheDeviceWhileTheControlThreadIsBusy) {
  DevicePeer data;
  DevicePeer file;
  ASSERT_TRUE(data.Listen());
  ASSERT_TRUE(ListenOnFilePort(file));
  manager_.Connect(kDevice, kHost, Port(data), Port(file));
  ASSERT_TRUE(testsupport::WaitFor([&] { return ConnectCount(kDevice) == 1; }));
  ASSERT_TRUE(data.WaitUntil([&] { return data.connected(); }));

  std::promise<void> release;
  std::shared_future<void> busy = release.get_future().share();
  ASSERT_TRUE(ui::ThreadManager::PostTask(ui::kThreadControl, [busy] { busy.wait(); }));
  // What the link may take, plus what the two sockets' buffers may hold; the device has
  // more than that to send.
  const std::uint64_t bound = eAVClient::kMaxHeldBytes + LargestSocketBuffer("tcp_rmem") +
                              LargestSocketBuffer("tcp_wmem") + (1u << 20);
  constexpr std::uint64_t kFrameSize = 1 << 20;
  const std::size_t frames = static_cast<std::size_t>(bound / kFrameSize) + 16;
  const std::string frame = DevicePeer::MakeFrame(std::string(kFrameSize, 'f'));
  for (std::size_t i = 0; i < frames; ++i) data.SendRaw(frame);

  // The device sends until nothing more is taken from it.
  std::uint64_t sent = 0;
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        const std::uint64_t before = data.bytes_sent();
        std::this_thread::sleep_for(1s);
        sent = data.bytes_sent();
        return sent == before && sent > 0;
      },
      60s));
  EXPECT_LT(sent, bound);

  release.set_value();
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        std::lock_guard lock(mutex_);
        return message_sizes_.size() == frames;
      },
      60s));
  std::lock_guard lock(mutex_);
  EXPECT_EQ(message_sizes_, std::vector<std::size_t>(frames, kFrameSize));
}

}  // namespace
