#pragma once
// Links against a loopback peer: the device loop, the control thread and a receiving
// thread for completions and progress, and helpers to act on the control thread.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "services/eAVClient/eAVClient.h"
#include "tests/support/peer/device_peer.h"
#include "tests/support/test_env.h"
#include "toolkit/thread.h"

namespace devlink_test {

using namespace std::chrono_literals;

// A result of a message as the write-error callback saw it.
struct Result {
  std::string id;
  int code = 0;
  int thread = 0;
};

// One progress call of a file push.
struct Progress {
  std::string id;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  int code = 0;
  int thread = 0;
  std::uint64_t seen = 0;  // what the test's probe gave when the report arrived
};

class LinkTest : public ::testing::Test {
 protected:
  // Completions and progress reports are delivered here.
  static constexpr int kReceiver = ui::kThreadMisc;

  void SetUp() override;
  void TearDown() override;

  // A link that reconnects after 20 ms and records its results.
  template <typename Link = eAVClient>
  Link& NewLink(std::uint64_t owner_id) {
    auto link = std::make_unique<Link>();
    Link& made = *link;
    links_.push_back(std::move(link));
    Configure(made, owner_id);
    return made;
  }
  void Configure(eAVClient& link, std::uint64_t owner_id);
  // A peer that lives until the links are gone: a link still retrying a port after its
  // peer went could reach another test's server that took the port over.
  testpeer::DevicePeer& NewPeer(testpeer::DevicePeer::Mode mode = testpeer::DevicePeer::Mode::kFramed);
  // Connects the link to the peer and waits until the control thread has taken the
  // connection up.
  void ConnectAndWait(eAVClient& link, const testpeer::DevicePeer& peer);
  bool WaitConnected(eAVClient& link, std::chrono::milliseconds timeout = 10s);
  // Lets the loop take up what it was handed and the socket events that came back at once,
  // then the control thread and the receiving thread what was handed on: what was under
  // way has arrived.
  void Drain();

  // Runs the call on the control thread and returns its result.
  template <typename F>
  auto OnControl(F call) {
    using R = decltype(call());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(call));
    std::future<R> result = task->get_future();
    EXPECT_TRUE(ui::ThreadManager::PostTask(ui::kThreadControl, [task] { (*task)(); }));
    EXPECT_EQ(result.wait_for(10s), std::future_status::ready);
    return result.get();
  }

  bool Send(eAVClient& link, const std::string& id, const std::string& data, bool cache_if_offline = false);
  bool PushFile(eAVClient& link, const std::string& id, const std::string& path);
  // Offers two files in one step of the control thread, so the second one surely
  // finds the first still pending; returns both results.
  std::pair<bool, bool> PushTwoFiles(eAVClient& link, const std::string& first_id, const std::string& first,
                                     const std::string& second_id, const std::string& second);

  std::vector<Result> results() const;
  std::vector<std::string> completions() const;
  std::vector<int> completion_threads() const;
  std::vector<Progress> progress() const;

  ui::FrameworkThread control_{"kThreadControl", ui::kThreadControl};
  ui::FrameworkThread receiver_{"kThreadMisc", kReceiver};
  ui::FrameworkThread digests_{"kThreadMultiproc", ui::kThreadMultiproc};
  // Called as each progress report arrives (set before pushing); its value is kept.
  std::function<std::uint64_t()> progress_probe_;
  std::vector<std::unique_ptr<testpeer::DevicePeer>> peers_;
  std::vector<std::unique_ptr<eAVClient>> links_;
  std::shared_ptr<ui::WeakFlag> guard_ = std::make_shared<ui::WeakFlag>();

  mutable std::mutex mutex_;
  std::vector<Result> results_;
  std::vector<std::string> completions_;
  std::vector<int> completion_threads_;
  std::vector<Progress> progress_;

 private:
  bool PushFileOnControl(eAVClient& link, const std::string& id, const std::string& path);
};

using testsupport::RandomBytes;
// Short stand-ins (size and hash) for comparing long binary texts.
std::vector<std::string> Digests(const std::vector<std::string>& texts);

}  // namespace devlink_test
