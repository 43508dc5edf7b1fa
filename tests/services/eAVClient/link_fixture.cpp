/*
 * Builds the per-test setting for link tests: the device loop plus control, receiving and digest
 * threads. Links and peers are owned by the fixture. Calls on a link run on the control thread
 * through OnControl, and callbacks append results, completions and progress under mutex_, each
 * with the thread it arrived on, so tests can check where delivery happened. TearDown stops the
 * control and digest threads before destroying links, then peers, then stops the receiver.
 */
#include "tests/services/eAVClient/link_fixture.h"

#include <signal.h>

#include <cstdlib>

#include "services/eAVClient/device_event_loop.h"
#include "common/logging/logging.h"
#include "tests/support/test_env.h"
#include "tests/support/ui_thread.h"

namespace devlink_test {

void LinkTest::SetUp() {
  // With SIGPIPE ignored, writing to a socket the peer closed gives an error instead of ending the
  // test process.
  signal(SIGPIPE, SIG_IGN);  // as the program does at start-up
  if (std::getenv("DEVLINK_TEST_LOG") != nullptr) {  // shows the link's log lines while debugging
    InitFileLogger(testsupport::TestDir(), "devlink.txt");
    SetLogConsoleEcho(true);
  }
  ASSERT_TRUE(devlink::StartDeviceEventLoop());
  ASSERT_TRUE(control_.Start());
  ASSERT_TRUE(receiver_.Start());
  ASSERT_TRUE(digests_.Start());
}

void LinkTest::TearDown() {
  control_.Stop();  // links are destroyed with nothing running on their thread
  digests_.Stop();
  links_.clear();
  peers_.clear();
  receiver_.Stop();
}

testpeer::DevicePeer& LinkTest::NewPeer(testpeer::DevicePeer::Mode mode) {
  // Peers are held by unique_ptr, so the returned reference stays valid as the vector grows.
  peers_.push_back(std::make_unique<testpeer::DevicePeer>(mode));
  return *peers_.back();
}

void LinkTest::Configure(eAVClient& link, std::uint64_t owner_id) {
  link.SetOwnerId(owner_id);
  // A fixed 20 ms replaces the default delay of two to six seconds, which keeps reconnection tests
  // short.
  link.SetReconnectDelay([] { return std::chrono::milliseconds(20); });
  link.SetWriteErrorCallback(
      [this](std::uint64_t, void*, const char* id, int code) {
        std::lock_guard lock(mutex_);
        results_.push_back({id, code, ui::ThreadManager::CurrentThreadId()});
      },
      nullptr);
}

void LinkTest::ConnectAndWait(eAVClient& link, const testpeer::DevicePeer& peer) {
  // The attempt runs on the link's threads. The first wait is on the link's own state, the second
  // on the peer's.
  ASSERT_TRUE(link.ConnectTo("127.0.0.1", static_cast<short>(peer.port())));
  ASSERT_TRUE(WaitConnected(link));
  ASSERT_TRUE(peer.WaitUntil([&] { return peer.connected(); }));  // accepted on its side too
}

bool LinkTest::WaitConnected(eAVClient& link, std::chrono::milliseconds timeout) {
  // IsConnected is read on the control thread each time the condition is polled.
  return testsupport::WaitFor([&] { return OnControl([&] { return link.IsConnected(); }); }, timeout);
}

void LinkTest::Drain() {
  // A task posted to the loop runs in the pass it wakes the loop for, ahead of the events
  // that woke with it: the third one runs after them.
  for (int pass = 0; pass < 3; ++pass) devlink::RunOnDeviceLoopAndWait([] {});
  // The control thread runs before the receiver, so work the control thread hands on is already
  // queued when the receiver's tasks run.
  ASSERT_TRUE(testsupport::RunPostedTasks(ui::kThreadControl));
  ASSERT_TRUE(testsupport::RunPostedTasks(kReceiver));
}

bool LinkTest::Send(eAVClient& link, const std::string& id, const std::string& data, bool cache_if_offline) {
  return OnControl([&] {
    // A completion records its id only when ok, but always records its thread. So
    // completion_threads can be longer than completions.
    return link.SendMsg(
        id, data.data(), static_cast<unsigned>(data.size()), guard_, kReceiver,
        [this, id](bool ok) {
          std::lock_guard lock(mutex_);
          if (ok) completions_.push_back(id);
          completion_threads_.push_back(ui::ThreadManager::CurrentThreadId());
        },
        cache_if_offline);
  });
}

bool LinkTest::PushFile(eAVClient& link, const std::string& id, const std::string& path) {
  return OnControl([&] { return PushFileOnControl(link, id, path); });
}

std::pair<bool, bool> LinkTest::PushTwoFiles(eAVClient& link, const std::string& first_id, const std::string& first,
                                             const std::string& second_id, const std::string& second) {
  return OnControl([&] {
    const bool first_result = PushFileOnControl(link, first_id, first);
    // first_result is taken before make_pair because argument evaluation order is unspecified, and
    // the first file must be offered first.
    return std::make_pair(first_result, PushFileOnControl(link, second_id, second));
  });
}

bool LinkTest::PushFileOnControl(eAVClient& link, const std::string& id, const std::string& path) {
  return link.SendFile(id, path, guard_, kReceiver,
                       [this](std::string file_id, std::string, std::uint64_t offset, std::uint64_t size, int code) {
                         // An unset probe records 0. The probe is called before the lock is taken.
                         const std::uint64_t seen = progress_probe_ ? progress_probe_() : 0;
                         std::lock_guard lock(mutex_);
                         progress_.push_back({file_id, offset, size, code, ui::ThreadManager::CurrentThreadId(), seen});
                       });
}

std::vector<Result> LinkTest::results() const {
  // Each getter returns a copy under the lock, so a test can inspect it while callbacks keep
  // appending.
  std::lock_guard lock(mutex_);
  return results_;
}

std::vector<std::string> LinkTest::completions() const {
  std::lock_guard lock(mutex_);
  return completions_;
}

std::vector<int> LinkTest::completion_threads() const {
  std::lock_guard lock(mutex_);
  return completion_threads_;
}

std::vector<Progress> LinkTest::progress() const {
  std::lock_guard lock(mutex_);
  return progress_;
}

// A size plus a 64-bit hash lets a failing comparison of megabyte payloads print two short
// strings.
std::vector<std::string> Digests(const std::vector<std::string>& texts) {
  std::vector<std::string> digests;
  for (const std::string& text : texts) {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
    digests.push_back(std::to_string(text.size()) + " bytes #" + std::to_string(hash));
  }
  return digests;
}

}  // namespace devlink_test
