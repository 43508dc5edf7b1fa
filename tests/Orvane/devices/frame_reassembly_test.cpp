// Cutting a device's data link bytes into messages: the record's reassembly on its own,
// and the road from the link's callbacks through the control thread.

#include <sys/resource.h>

#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Orvane/devices/eClientsManager.h"
#include "toolkit/thread.h"

namespace {

// Opens the record and the link callbacks to the tests.
class ManagerProbe : public eClientsManager {
 public:
  using eClientsManager::recvRemoteDataCB;
  using eClientsManager::RemoteConnectCB;
  using eClientsManager::RmtClient;
};

// Builds the 4-byte length prefix of a frame, most significant byte first: Header(3) is the bytes
// 00 00 00 03.
std::string Header(std::uint32_t length) {
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
          static_cast<char>(length)};
}

std::string Frame(const std::string& text) { return Header(static_cast<std::uint32_t>(text.size())) + text; }

// Packs a device id into the pointer-sized user value that the link callbacks receive.
void* DeviceUser(std::uint64_t device_id) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(device_id)); }

constexpr std::uint64_t kDevice = 0xF00DCAFE12345678ull;

// A manager whose reports the test collects (any thread).
class ReassemblyReports : public ::testing::Test {
 protected:
  // The reports may be called from whichever thread delivers, so each appends under mutex_.
  ReassemblyReports() {
    eClientsManager::Reports reports;
    reports.message = [this](std::uint64_t device_id, std::string& message) {
      std::lock_guard lock(mutex_);
      messages_.push_back(message);
      devices_.push_back(device_id);
      threads_.push_back(ui::ThreadManager::CurrentThreadId());
    };
    reports.connected = [this](std::uint64_t) {
      std::lock_guard lock(mutex_);
      ++connects_;
    };
    manager_.SetReports(std::move(reports));
  }

  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
  std::vector<std::uint64_t> devices_;
  std::vector<int> threads_;
  int connects_ = 0;
  ManagerProbe manager_;
};

// The record's reassembly, fed by the test's own thread in the control thread's place.
class Reassembly : public ReassemblyReports {
 protected:
  // The step counts checked right after each Feed rely on reports arriving before Feed returns.
  Reassembly() { control_.AttachCurrentThread(); }  // its destructor detaches it

  void Feed(std::string_view run) {
    client_.ParseFrames(reinterpret_cast<const unsigned char*>(run.data()), run.size());
  }

  // Feeds `length` filler bytes in runs of 1 MiB.
  void FeedFiller(std::uint64_t length) {
    static const std::string filler(1u << 20, 'z');
    // Feeds the body piecewise, so memory stays near the 1 MiB filler; the last run is cut to what
    // is left, e.g. 2.5 MiB goes as 1, 1 and 0.5 MiB.
    for (std::uint64_t left = length; left > 0;) {
      const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(left, filler.size()));
      Feed(std::string_view(filler).substr(0, size));
      left -= size;
    }
  }

  ui::FrameworkThread control_{"kThreadControl", ui::kThreadControl};
  // Declared after control_, so it is built once the thread is attached and destroyed before it;
  // it belongs to kDevice, the id every report must carry.
  ManagerProbe::RmtClient client_{manager_, kDevice};
};

struct Step {
  std::string run;
  std::size_t delivered;  // messages delivered once the run is fed
};

struct ReassemblyCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> messages;
};

const std::string kLength3 = Header(3);

TEST_F(Reassembly, RunsCutAnywhereDeliverWholeMessages) {
  // In the two-frame case the first run ends on two bytes of the third header. They are held, the
  // next run completes the header, and the body x, yz finishes only on the last run.
  const std::vector<ReassemblyCase> cases = {
      {"length split 2+2", {{kLength3.substr(0, 2), 0}, {kLength3.substr(2) + "abc", 1}}, {"abc"}},
      {"one length byte per run",
       {{kLength3.substr(0, 1), 0}, {kLength3.substr(1, 1), 0}, {kLength3.substr(2, 1), 0},
        {kLength3.substr(3, 1), 0}, {"abc", 1}},
       {"abc"}},
      {"one byte onto two held length bytes",
       {{kLength3.substr(0, 2), 0}, {kLength3.substr(2, 1), 0}, {kLength3.substr(3) + "abc", 1}},
       {"abc"}},
      {"zero-length frame", {{Header(0), 1}}, {""}},
      {"zero-length frame between others", {{Frame("a") + Header(0) + Frame("b"), 3}}, {"a", "", "b"}},
      {"frame over three runs", {{Header(6) + "ab", 0}, {"cd", 0}, {"ef", 1}}, {"abcdef"}},
      {"two frames and two length bytes of a third",
       {{Frame("ab") + Frame("cde") + kLength3.substr(0, 2), 2}, {kLength3.substr(2), 2}, {"x", 2}, {"yz", 3}},
       {"ab", "cde", "xyz"}},
      {"bytes pass unchanged", {{Frame(std::string("\0\xff\x80{", 4)), 1}}, {std::string("\0\xff\x80{", 4)}},
  };
  for (const ReassemblyCase& test : cases) {
    SCOPED_TRACE(test.name);
    // The record carries over between cases, which works only because each case ends on a frame
    // boundary.
    messages_.clear();
    for (const Step& step : test.steps) {
      Feed(step.run);
      EXPECT_EQ(messages().size(), step.delivered);
    }
    EXPECT_EQ(messages(), test.messages);
  }
  EXPECT_EQ(devices_, std::vector<std::uint64_t>(devices_.size(), kDevice));
}

TEST_F(Reassembly, RandomFramesCutAtRandomPointsArriveIntact) {
  for (unsigned seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    std::vector<std::string> frames(std::uniform_int_distribution<int>(0, 25)(random));
    std::string stream;
    for (std::string& frame : frames) {
      // Mostly small, some empty, some longer than one read of the link (64 KiB).
      const int kind = std::uniform_int_distribution<int>(0, 9)(random);
      // One kind in ten gives an empty frame, one in ten a frame of 60000 to 140000 bytes, and the
      // rest 1 to 300 bytes.
      const std::size_t length = kind == 0 ? 0 : kind == 9 ? std::uniform_int_distribution<int>(60000, 140000)(random)
                                                           : std::uniform_int_distribution<int>(1, 300)(random);
      frame.resize(length);
      for (char& c : frame) c = static_cast<char>(random());
      stream += Frame(frame);
    }
    messages_.clear();
    // Half the seeds cut runs of at most 7 bytes, which split headers often; the others cut runs
    // of up to 70000 bytes, which can hold several frames or end mid-body.
    const int max_cut = std::uniform_int_distribution<int>(0, 1)(random) ? 7 : 70000;
    for (std::size_t at = 0; at < stream.size();) {
      const auto size = std::min<std::size_t>(std::uniform_int_distribution<int>(1, max_cut)(random), stream.size() - at);
      Feed(std::string_view(stream).substr(at, size));
      at += size;
    }
    // The record is shared across seeds, so one that falls out of step would fail every later
    // seed; ASSERT stops at the first.
    ASSERT_EQ(messages(), frames);
  }
}

// Peak resident set of the process; on Linux, ru_maxrss is in KiB.
long MaxResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The lengths are one with the top bit set, the largest 32-bit value, and one past kMaxFrameSize.
// Each body is fed in full, so "after" arrives only if exactly that many bytes are skipped.
TEST_F(Reassembly, HostileLengthsAreSkippedAndTheStreamStaysInStep) {
  // Taken before the feeds; since the peak only grows, the later difference bounds what the skips
  // added.
  const long resident_before = MaxResidentKiB();
  for (const std::uint64_t length : {std::uint64_t{0x80000000u}, std::uint64_t{0xFFFFFFFFu},
                                     std::uint64_t{eClientsManager::kMaxFrameSize + 1}}) {
    SCOPED_TRACE(length);
    messages_.clear();
    Feed(Frame("before") + Header(static_cast<std::uint32_t>(length)));
    FeedFiller(length);
    Feed(Frame("after"));
    EXPECT_EQ(messages(), (std::vector<std::string>{"before", "after"}));
  }
  // Skipped bytes are never held.
  EXPECT_LT(MaxResidentKiB() - resident_before, 32 * 1024);
}

// A frame of exactly kMaxFrameSize is kept whole: the limit is inclusive.
TEST_F(Reassembly, TheLongestAllowedFrameIsDelivered) {
  const std::uint64_t length = eClientsManager::kMaxFrameSize;
  Feed(Header(static_cast<std::uint32_t>(length)));
  FeedFiller(length);
  const std::vector<std::string> got = messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), length);
}

// The link's callbacks hand bytes and connections to the control thread.
class ReassemblyThroughControl : public ReassemblyReports {
 protected:
  void SetUp() override { ASSERT_TRUE(control_.Start()); }
  void TearDown() override { control_.Stop(); }

  // Waits until the control thread has run everything posted so far.
  void Flush() {
    std::promise<void> done;
    ASSERT_TRUE(ui::ThreadManager::PostTask(ui::kThreadControl, [&done] { done.set_value(); }));
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  // The link calls back on the device loop's thread: here a thread of the test named so.
  static void OnLoopThread(const std::function<void()>& callback) {
    std::thread([&callback] {
      // Marks the thread as the device loop for as long as the callback runs.
      const ui::ScopedThreadId loop(ui::kThreadDeviceLoop);
      callback();
    }).join();
  }
  void Receive(const std::string& bytes) {
    OnLoopThread([&] {
      manager_.recvRemoteDataCB(reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()), DeviceUser(kDevice));
    });
  }
  void Connected() {
    OnLoopThread([&] { manager_.RemoteConnectCB(DeviceUser(kDevice)); });
  }

  ui::FrameworkThread control_{"kThreadControl", ui::kThreadControl};
};

// The first Receive leaves 3 of a 10-byte body read, and the connection discards them. The next
// header is then read fresh, and the Header(2) split from "ok" across two receives still yields
// one message.
TEST_F(ReassemblyThroughControl, AConnectionDropsTheCutMessageAndReportsOnTheControlThread) {
  // The device's record exists once it was asked for; no event loop runs, so nothing connects.
  manager_.Connect(kDevice, "127.0.0.1", 9, 0);
  Receive(Header(10) + "cut");
  Connected();
  Receive(Frame("whole") + Header(2));
  Receive("ok");
  Flush();
  EXPECT_EQ(connects_, 1);
  EXPECT_EQ(messages(), (std::vector<std::string>{"whole", "ok"}));
  EXPECT_EQ(threads_, (std::vector<int>{ui::kThreadControl, ui::kThreadControl}));
}

// Without Connect the manager holds no record for kDevice, so the bytes and the connection are
// dropped unreported.
TEST_F(ReassemblyThroughControl, BytesOfAnUnknownDeviceAreDropped) {
  Receive(Frame("nobody"));
  Connected();
  Flush();
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(connects_, 0);
}

}  // namespace
