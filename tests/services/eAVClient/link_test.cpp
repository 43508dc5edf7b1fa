// The framed link over loopback against the test peer.

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

#include "services/eAVClient/device_event_loop.h"
#include "tests/services/eAVClient/link_fixture.h"
#include "tests/support/test_env.h"

namespace devlink_test {
namespace {

using testpeer::Cut;
using testpeer::DevicePeer;

// A link whose connection the test may look at (on the loop thread).
class ProbedLink : public eAVClient {
 public:
  std::size_t OutputLength() {
    std::size_t length = 0;
    devlink::RunOnDeviceLoopAndWait([&] {
      if (bev_ != nullptr) length = evbuffer_get_length(bufferevent_get_output(bev_));
    });
    return length;
  }
  int Socket() {
    int fd = -1;
    devlink::RunOnDeviceLoopAndWait([&] {
      if (bev_ != nullptr) fd = bufferevent_getfd(bev_);
    });
    return fd;
  }
};

// A link whose connection step the test may run where it must not: off the loop thread.
class MisplacedLink : public eAVClient {
 public:
  void ConnectHere() { do_connect(); }
};

// A link whose messages the test may report as failed, as a refused send or a failed
// write does (control thread).
class FailingLink : public ProbedLink {
 public:
  void ReportFailure(const std::string& id) { Write_error_report(id, -1); }
};

std::vector<std::string> Ids(const std::vector<Result>& results) {
  std::vector<std::string> ids;
  for (const Result& result : results) ids.push_back(result.id);
  return ids;
}

// The loop thread carries an id, so the socket work of a link checks where it runs.
TEST(LinkThreadDeathTest, SocketWorkOffTheLoopThreadEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(MisplacedLink().ConnectHere(), "do_connect.* must run on thread 105, not on thread -1");
}

TEST(LinkRegistryTest, IdsCountFromOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a fresh process of its own: the first link made gets 1.
  EXPECT_EXIT(
      {
        eAVClient first;
        eAVClient second;
        std::_Exit(first.registry_id() == 1 && second.registry_id() == 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LinkDelayTest, DefaultReconnectDelayIsTwoToSixWholeSeconds) {
  std::set<long long> seen;
  for (int i = 0; i < 500; ++i) seen.insert(eAVClient::DefaultReconnectDelay().count());
  EXPECT_EQ(seen, (std::set<long long>{2000, 3000, 4000, 5000, 6000}));
}

TEST_F(LinkTest, TheLoopThreadHasAnAlternateSignalStack) {
  // Without one a stack overflow on the loop thread would leave no crash report.
  stack_t stack{};
  devlink::RunOnDeviceLoopAndWait([&stack] { sigaltstack(nullptr, &stack); });
  EXPECT_FALSE(stack.ss_flags & SS_DISABLE);
  EXPECT_GT(stack.ss_size, 0u);
}

TEST_F(LinkTest, MessagesArriveWholeInOrderWithOneResultEach) {
  DevicePeer& peer = NewPeer();
  ASSERT_TRUE(peer.Listen());
  eAVClient& link = NewLink(7);
  ConnectAndWait(link, peer);

  const std::size_t sizes[] = {0, 1, 1023, 1024, 1025, 3000, 70000};
  std::vector<std::string> payloads, ids;
  std::uint64_t wire_bytes = 0;
  for (std::size_t size : sizes) {
    payloads.push_back(RandomBytes(size, static_cast<unsigned>(size)));
    ids.push_back("req-" + std::to_string(size));
    wire_bytes += 4 + size;
    ASSERT_TRUE(Send(link, ids.back(), payloads.back()));
  }
  ASSERT_TRUE(peer.WaitUntil([&] { return peer.frame_count() == payloads.size(); }));
  ASSERT_TRUE(testsupport::WaitFor([&] { return results().size() == ids.size() && completions().size() == ids.size(); }));
  Drain();  // nothing more may come

  EXPECT_EQ(Digests(peer.frame_texts()), Digests(payloads));
  EXPECT_EQ(peer.bytes_received(), wire_bytes);
  EXPECT_EQ(peer.cut_frames(), 0);
  EXPECT_EQ(Ids(results()), ids);
  for (const Result& result : results()) {
    EXPECT_EQ(result.code, 0) << result.id;
    EXPECT_EQ(result.thread, ui::kThreadControl) << result.id;
  }
  EXPECT_EQ(completions(), ids);
  for (int thread : completion_threads()) EXPECT_EQ(thread, kReceiver);
}

TEST_F(LinkTest, NoMoreThanOneChunkWaitsWhileThePeerDoesNotRead) {
  DevicePeer& peer = NewPeer();
  peer.SetReceiveBuffer(16384);
  ASSERT_TRUE(peer.Listen());
  ProbedLink& link = NewLink<ProbedLink>(7);
  ConnectAndWait(link, peer);
  peer.SetReading(false);

  const std::string payload = RandomBytes(4 << 20, 1);
  ASSERT_TRUE(Send(link, "big", payload));
  std::size_t largest = 0;
  ASSERT_TRUE(testsupport::WaitFor([&] {
    largest = std::max(largest, link.OutputLength());
    return largest > 0;  // the socket is full: a chunk waits in the output buffer
  }, 30s));
  for (int i = 0; i < 50; ++i) {
    largest = std::max(largest, link.OutputLength());
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_LE(largest, eAVClient::kChunkLimit);
  EXPECT_EQ(peer.frame_count(), 0u);

  peer.SetReading(true);
  ASSERT_TRUE(peer.WaitUntil([&] { return peer.frame_count() == 1; }, 60s));
  EXPECT_EQ(Digests(peer.frame_texts()), Digests({payload}));
  ASSERT_TRUE(testsupport::WaitFor([&] { return results().size() == 1; }));
  EXPECT_EQ(results()[0].code, 0);
}

TEST_F(LinkTest, SocketIsCloseOnExecWithKeepAliveAndNoDelay) {
  DevicePeer& peer = NewPeer();
  ASSERT_TRUE(peer.Listen());
  ProbedLink& link = NewLink<ProbedLink>(7);
  ConnectAndWait(link, peer);
  const int fd = link.Socket();
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  int value = 0;
  socklen_t length = sizeof value;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, &length), 0);
  EXPECT_EQ(value, 1);
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
  EXPECT_EQ(value, 1);
}

TEST_F(LinkTest, SendWhileNotConnectedFailsAndCachedFramesLeaveOnceConnected) {
  DevicePeer& peer = NewPeer();
  ASSERT_TRUE(peer.Listen());
  const std::uint16_t port = peer.port();
  peer.StopListening();  // the device is not there yet
  eAVClient& link = NewLink(7);
  ASSERT_TRUE(link.ConnectTo("127.0.0.1", static_cast<short>(port)));

  EXPECT_FALSE(Send(link, "plain", "dropped"));
  EXPECT_FALSE(link.offline_cache());
  EXPECT_FALSE(Send(link, "cached-1", "hello", true));
  EXPECT_FALSE(Send(link, "cached-2", "world", true));
  EXPECT_TRUE(link.offline_cache());

  ASSERT_TRUE(peer.Listen(port));
  ASSERT_TRUE(peer.WaitUntil([&] { return peer.frame_count() == 2; }));
  EXPECT_EQ(peer.frame_texts(), (std::vector<std::string>{"hello", "world"}));
  // Failures below ten are only counted; the cached frames then report success.
  ASSERT_TRUE(testsupport::WaitFor([&] { return results().size() == 2 && completions().size() == 2; }));
  EXPECT_EQ(Ids(results()), (std::vector<std::string>{"cached-1", "cached-2"}));
  EXPECT_EQ(results()[0].code, 0);
  EXPECT_EQ(results()[1].code, 0);
  EXPECT_EQ(completions(), (std::vector<std::string>{"cached-1", "cached-2"}));
}

TEST_F(LinkTest, TenthFailureEmptiesTheQueueAndReportsOnce) {
  DevicePeer& peer = NewPeer();
  ASSERT_TRUE(peer.Listen());
  const std::uint16_t port = peer.port();
  peer.StopListening();
  eAVClient& link = NewLink(7);
  ASSERT_TRUE(link.ConnectTo("127.0.0.1", static_cast<short>(port)));

  for (int i = 1; i <= 10; ++i) EXPECT_FALSE(Send(link, "m" + std::to_string(i), "frame", true));
  ASSERT_TRUE(testsupport::WaitFor([&] { return !results().empty(); }));
  ASSERT_TRUE(peer.Listen(port));
  ASSERT_TRUE(WaitConnected(link));
  ASSERT_TRUE(Send(link, "after", "only this"));
  ASSERT_TRUE(peer.WaitUntil([&] { return peer.frame_count() >= 1; }));
  ASSERT_TRUE(testsupport::WaitFor([&] { return results().size() == 2; }));

  EXPECT_EQ(peer.frame_texts(), std::vector<std::string>{"only this"});
  const std::vector<Result> seen = results();
  EXPECT_EQ(seen[0].id, "m10");
  EXPECT_EQ(seen[0].code, -1);
  EXPECT_EQ(seen[0].thread, ui::kThreadControl);
  EXPECT_EQ(seen[1].id, "after");
  EXPECT_EQ(seen[1].code, 0);
}

TEST_F(LinkTest, AMessageGivenUpWhileBeingWrittenEndsItsConnection) {
  DevicePeer& peer = NewPeer();
  peer.SetReceiveBuffer(16384);
  ASSERT_TRUE(peer.Listen());
  FailingLink& link = NewLink<FailingLink>(7);
  ConnectAndWait(link, peer);
  peer.SetReading(false);
  ASSERT_TRUE(Send(link, "big", RandomBytes(5000000, 8)));
  // The socket is full: the frame has started and a chunk of it waits.
  ASSERT_TRUE(testsupport::WaitFor([&] { return link.OutputLength() > 0; }, 30s));

  // The tenth failure gives the queue up while the frame is half written.
  OnControl([&] {
    for (int i = 1; i <= eAVClient::kMaxSendErrors; ++i) link.ReportFailure("m" + std::to_string(i));
    return true;
  });
  ASSERT_TRUE(testsupport::WaitFor([&] { return !results().empty(); }));
  peer.SetReading(true);
  ASSERT_TRUE(WaitConnected(link));
  ASSERT_TRUE(Send(link, "next", "after the given-up frame"));
  ASSERT_TRUE(peer.WaitUntil([&] { return peer.frame_count() >= 1; }));

  EXPECT_EQ(peer.frame_texts(), std::vector<std::string>{"after the given-up frame"});
  EXPECT_EQ(peer.frames()[0].connection, 2);
  ASSERT_TRUE(testsupport::WaitFor([&] { return results().size() == 2; }));
  EXPECT_EQ(results()[0].id, "m10");
  EXPECT_EQ(results()[0].code, -1);
  EXPECT_EQ(results()[1].id, "next");
  EXPECT_EQ(results()[1].code, 0);
}

struct LossCase {
  Cut cut;
  bool cached;
};

void PrintTo(const LossCase& loss, std::ostream* out) {
  *out << (loss.cut == Cut::kFin ? "FIN" : "RST") << (loss.cached ? ", cached" : "");
}

// Gives the link a message while it is not connected, so its queue survives losses.
void SendCachedBeforeThePeerListens(eAVClient& link, DevicePeer& peer, const std::function<bool()>& send) {
  const std::uint16_t port = peer.port();
  peer.StopListening();
  ASSERT_TRUE(link.ConnectTo("127.0.0.1", static_cast<short>(port)));
  EXPECT_FALSE(send());
  EXPECT_TRUE(link.offline_cache());
  ASSERT_TRUE(peer.Listen(port));
}

class ConnectionLossTest : public LinkTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(ConnectionLossTest, PeerSeesOnlyWholeFramesAndTheLinkComesBack) {
  const LossCase loss = GetParam();
  DevicePeer& peer = NewPeer();
  ASSERT_TRUE(peer.Listen());
  peer.CloseAfter(50000, loss.cut);  // in the middle of the first message
  eAVClient& link = NewLink(7);
  const std::string big = RandomBytes(100 << 10, 5);
  if (loss.cached) {
    SendCachedBeforeThePeerListens(link, peer, [&] { return Send(link, "big", big, true); });
  } else {
    ConnectAndWait(link, peer);
    ASSERT_TRUE(Send(link, "big", big));
  }
  ASSERT_TRUE(peer.WaitUntil([&] { return peer.connections() >= 2 && peer.cut_frames() == 1; }));
  ASSERT_TRUE(WaitConnected(link));
  ASSERT_TRUE(Send(link, "next", "after the loss"));
  ASSERT_TRUE(peer.WaitUntil([&] {
    const auto texts = peer.frame_texts();
    return !texts.empty() && texts.back() == "after the loss";
  }));

  // The kernel may have taken the whole message before the cut; then it is gone (it
  // was handed over). Otherwise an uncached message is given up and a cached one
  // starts again from its first byte. Never a part of a frame.
  std::vector<std::string> texts = peer.frame_texts();
  if (loss.cached && texts.size() == 2) {
    EXPECT_EQ(Digests({texts[0]}), Digests({big}));
  }
  if (loss.cached) texts.erase(texts.begin(), texts.end() - 1);
  EXPECT_EQ(texts, std::vector<std::string>{"after the loss"});
  for (const auto& frame : peer.frames()) EXPECT_GE(frame.connection, 2);
  EXPECT_EQ(peer.cut_frames(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cuts, ConnectionLossTest,
                         ::testing::Values(LossCase{Cut::kFin, false}, LossCase{Cut::kRst, false},
                                           LossCase{Cut::kFin, true}, LossCase{Cut::kRst, true}),
                         [](const auto& info) {
                           return std::string(info.param.cut == Cut::kFin ? "Fin" : "Rst") +
                                  (info.param.cached ? "Cached" : "Plain");
                         });

class CutMessageTest : public LinkTest, public ::testing::WithParamInterface<Cut> {};

TEST_P(CutMessageTest, CachedMessageCutByALossStartsAgainWhole) {
  DevicePeer& peer = NewPeer();
  peer.SetReceiveBuffer(16384);
  ASSERT_TRUE(peer.Listen());
  peer.CloseAfter(50000, GetParam());
  eAVClient& link = NewLink(7);
  // Larger than anything the kernels buffer, so the cut lands inside it for the link too.
  const std::string big = RandomBytes(8 << 20, 6);
  SendCachedBeforeThePeerListens(link, peer, [&] { return Send(link, "big", big, true); });
  ASSERT_TRUE(peer.WaitUntil([&] { return peer.frame_count() == 1; }, 60s));

  EXPECT_EQ(Digests(peer.frame_texts()), Digests({big}));
  EXPECT_EQ(peer.frames()[0].connection, 2);
  EXPECT_EQ(peer.cut_frames(), 1);
  ASSERT_TRUE(testsupport::WaitFor([&] { return !completions().empty(); }));
  EXPECT_EQ(completions(), std::vector<std::string>{"big"});
}

INSTANTIATE_TEST_SUITE_P(Cuts, CutMessageTest, ::testing::Values(Cut::kFin, Cut::kRst),
                         [](const auto& info) { return std::string(info.param == Cut::kFin ? "Fin" : "Rst"); });

TEST_F(LinkTest, ReconnectsAfterALossAndTellsTheCreator) {
  DevicePeer& peer = NewPeer();
  ASSERT_TRUE(peer.Listen());
  eAVClient& link = NewLink(7);
  std::atomic<int> connects{0}, notices{0}, notice_code{0};
  std::atomic<bool> on_loop{true};
  link.SetConnectCallback([&](void*) {
    on_loop = on_loop && devlink::IsDeviceLoopThread();
    ++connects;
  }, nullptr);
  link.SetReconnectNotice([&](eAVClient::ERR_CODE code, void*) {
    notice_code = code;
    ++notices;
  }, nullptr);
  ConnectAndWait(link, peer);

  peer.CloseNow(Cut::kRst);
  ASSERT_TRUE(peer.WaitUntil([&] { return peer.connections() == 2; }));
  ASSERT_TRUE(testsupport::WaitFor([&] { return connects == 2; }));
  ASSERT_TRUE(WaitConnected(link));
  EXPECT_TRUE(on_loop);
  EXPECT_GE(notices, 1);
  EXPECT_EQ(notice_code, eAVClient::ERR_RECONNECTING);
}

TEST_F(LinkTest, DisconnectCallbackTakesOverReconnectingAndTheLinkNeverReconnects) {
  DevicePeer& peer = NewPeer();
  DevicePeer& other_peer = NewPeer();
  ASSERT_TRUE(peer.Listen());
  ASSERT_TRUE(other_peer.Listen());
  eAVClient& link = NewLink(7);
  eAVClient& other = NewLink(8);  // no callback: reconnects after the same delay
  std::atomic<int> calls{0}, flags{0}, notices{0};
  link.SetDisconnectCallback([&](void*, short events) {
    flags = events;
    ++calls;
  }, nullptr);
  link.SetReconnectNotice([&](eAVClient::ERR_CODE, void*) { ++notices; }, nullptr);
  ConnectAndWait(link, peer);
  ConnectAndWait(other, other_peer);

  peer.CloseNow(Cut::kFin);
  ASSERT_TRUE(testsupport::WaitFor([&] { return calls == 1; }));
  EXPECT_TRUE(flags & BEV_EVENT_EOF);
  // The other link, cut later, has reconnected: a reconnection of the first would have
  // come before.
  other_peer.CloseNow(Cut::kFin);
  ASSERT_TRUE(other_peer.WaitUntil([&] { return other_peer.connections() == 2; }));
  Drain();
  EXPECT_EQ(peer.connections(), 1);
  EXPECT_EQ(link.state(), eAVClient::kClosed);
  EXPECT_EQ(notices, 0);
}

TEST_F(LinkTest, RefusesHostsThatAreNotIPv4UnicastAddresses) {
  DevicePeer& peer = NewPeer();
  ASSERT_TRUE(peer.Listen());
  eAVClient& link = NewLink(7);
  const short port = static_cast<short>(peer.port());
  EXPECT_FALSE(link.ConnectTo("localhost", port));
  EXPECT_FALSE(link.ConnectTo("127.1", port));
  EXPECT_FALSE(link.ConnectTo("0.0.0.0", port));
  EXPECT_FALSE(link.ConnectTo("127.0.0.1", 0));
  Drain();  // an attempt would have been taken up
  EXPECT_EQ(peer.connections(), 0);
  EXPECT_EQ(link.state(), eAVClient::kConnecting);
  // A refused host leaves the link as it was.
  ConnectAndWait(link, peer);
  EXPECT_EQ(link.label(), "127.0.0.1:" + std::to_string(port));
}

}  // namespace
}  // namespace devlink_test
