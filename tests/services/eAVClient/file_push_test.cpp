// File push over a file link against the test peer in file mode.

#include <event2/bufferevent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>

#include "services/eAVClient/device_event_loop.h"
#include "common/misctools/misctools.h"
#include "tests/services/eAVClient/link_fixture.h"
#include "tests/support/test_env.h"

namespace devlink_test {
namespace {

using testpeer::Cut;
using testpeer::DevicePeer;

// Fixture for pushes over a link to a DevicePeer in file mode: peer_ is made at construction and
// listens from SetUp, and progress reports are sorted out per file id by ProgressOf.
class FilePushTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    ASSERT_TRUE(peer_.Listen());
  }

  eAVClient& ConnectedFileLink() {
    eAVClient& link = NewLink(0);
    ConnectAndWait(link, peer_);
    return link;
  }

  std::string MakeFile(const std::string& name, std::size_t size, unsigned seed) {
    return testsupport::WriteFile(testsupport::TestDir() + name, RandomBytes(size, seed));
  }

  std::vector<Progress> ProgressOf(const std::string& id) const {
    std::vector<Progress> of;
    for (const Progress& p : progress()) {
      if (p.id == id) of.push_back(p);
    }
    return of;
  }

  // Any report for the id with a code of zero or below ends the wait; the tests treat such a
  // report as the file's last.
  bool WaitDone(const std::string& id, std::chrono::milliseconds timeout = 20s) {
    return testsupport::WaitFor([&] {
      for (const Progress& p : ProgressOf(id)) {
        if (p.code <= 0) return true;
      }
      return false;
    }, timeout);
  }

  // A file link that counts the bytes it reads, for WaitTakenIn.
  eAVClient& CountingFileLink() {
    // Each chunk read is added to received_ and then released, so the counter holds every byte the
    // link has taken in.
    eAVClient& link = NewLink(0);
    link.SetRawDataCallback(
        [this, &link](const unsigned char*, int count, void*) {
          received_ += static_cast<std::uint64_t>(count);
          link.ReleaseReceived(static_cast<std::size_t>(count));
        },
        nullptr);
    ConnectAndWait(link, peer_);
    return link;
  }

  // Waits until the link has read `bytes` in all and the control thread has acted on them.
  void WaitTakenIn(std::uint64_t bytes) {
    // The three waits keep this order because each later one only proves that work queued before
    // it has run.
    ASSERT_TRUE(testsupport::WaitFor([&] { return received_.load() >= bytes; }));
    devlink::RunOnDeviceLoopAndWait([] {});  // the read that counted them is over
    OnControl([] { return true; });         // and what it handed on has run
  }

  // Done is reported before "UPLOAD_END" goes out; the peer has the file once it came.
  bool WaitCompleted(std::size_t files) {
    return peer_.WaitUntil([&] { return peer_.completed_files().size() == files; }, 30s);
  }

  // For a 2500-byte file this is "UPLOAD_FILE:2500:" followed by the file's MD5 in hex.
  static std::string Announcement(const std::string& path) {
    return "UPLOAD_FILE:" + std::to_string(testsupport::ReadFile(path).size()) + ":" + GetFileMd5Hex(path);
  }

  // Made as a member, so the peer exists before SetUp calls Listen on it.
  DevicePeer& peer_ = NewPeer(DevicePeer::Mode::kFile);
  // Written by the link's read callback and read by the test thread, hence atomic.
  std::atomic<std::uint64_t> received_{0};
};

TEST_F(FilePushTest, PushesAWholeFileThenPausesAndEnds) {
  eAVClient& link = ConnectedFileLink();
  const std::string path = MakeFile("a.bin", 2500, 1);
  ASSERT_TRUE(PushFile(link, "f1", path));
  ASSERT_TRUE(peer_.WaitUntil([&] { return peer_.completed_files().size() == 1; }));
  ASSERT_TRUE(WaitDone("f1"));

  EXPECT_EQ(peer_.completed_files()[0], testsupport::ReadFile(path));
  EXPECT_EQ(peer_.raw_bytes_received(), 2500u);
  // Only the announcement and the end message arrive as frames; the file's bytes travel raw
  // between them.
  EXPECT_EQ(peer_.frame_texts(), (std::vector<std::string>{Announcement(path), "UPLOAD_END"}));
  const std::vector<Progress> seen = ProgressOf("f1");
  // One progress report at offset 0 before the bytes and one done report, both on the receiver
  // thread.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].code, eAVClient::kFileProgress);
  EXPECT_EQ(seen[0].offset, 0u);
  EXPECT_EQ(seen[0].size, 2500u);
  EXPECT_EQ(seen[1].code, eAVClient::kFileDone);
  EXPECT_EQ(seen[1].size, 2500u);
  for (const Progress& p : seen) EXPECT_EQ(p.thread, kReceiver);
  // The end message follows the last byte after the pause.
  const auto end_at = peer_.frames().back().received_at;
  EXPECT_GE(end_at - *peer_.last_raw_byte_at(), 950ms);
  // Nothing is left pending once the file is done.
  EXPECT_FALSE(OnControl([&] { return link.HasPendingFile(); }));
}

TEST_F(FilePushTest, ResumesFromTheOffsetTheDeviceHolds) {
  eAVClient& link = ConnectedFileLink();
  const std::string path = MakeFile("a.bin", 2500, 2);
  const std::string content = testsupport::ReadFile(path);
  // The peer already holds the first 2048 bytes under this digest, so only 2500 - 2048 = 452 bytes
  // should travel, and progress starts at offset 2048.
  peer_.Hold(GetFileMd5Hex(path), content.substr(0, 2048));
  ASSERT_TRUE(PushFile(link, "f1", path));
  ASSERT_TRUE(peer_.WaitUntil([&] { return peer_.completed_files().size() == 1; }));
  ASSERT_TRUE(WaitDone("f1"));

  EXPECT_EQ(peer_.completed_files()[0], content);
  EXPECT_EQ(peer_.raw_bytes_received(), 452u);
  const std::vector<Progress> seen = ProgressOf("f1");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].code, eAVClient::kFileProgress);
  EXPECT_EQ(seen[0].offset, 2048u);
  EXPECT_EQ(seen[1].code, eAVClient::kFileDone);
}

TEST_F(FilePushTest, ReadyOffsetAtOrBeyondTheSizeFinishesAtOnce) {
  eAVClient& link = ConnectedFileLink();
  const std::string first = MakeFile("a.bin", 2500, 3);
  const std::string first_md5 = GetFileMd5Hex(first);
  unsigned seed = 4;
  std::size_t completed = 0;
  // Each answer is an offset at or past the 2500-byte size, the last one beyond 32 bits; the first
  // file then ends at once with a done report and no bytes.
  for (const std::string answer : {"2500", "2501", "99999999999"}) {
    SCOPED_TRACE(answer);
    // A new seed each round gives a second file the peer holds none of, so all 1500 bytes must go.
    const std::string second = MakeFile("b" + answer + ".bin", 1500, ++seed);  // new to the peer
    // Only the first file's announcement gets the scripted offset; any other gets the peer's
    // default reply.
    peer_.SetReadyScript([&](const DevicePeer::Announcement& a, std::uint64_t held) {
      if (a.md5 != first_md5) return DevicePeer::DefaultReply(a, held);
      return DevicePeer::ReadyReply{{DevicePeer::MakeFrame("UPLOAD_READY:" + answer)}, std::nullopt};
    });
    const std::string a_id = "a" + answer, b_id = "b" + answer;
    // Counts taken before the round, so only this round's frames and bytes are compared.
    const std::size_t frames_before = peer_.frame_texts().size();
    const std::uint64_t raw_before = peer_.raw_bytes_received();
    EXPECT_EQ(PushTwoFiles(link, a_id, first, b_id, second), std::make_pair(true, false));
    ASSERT_TRUE(WaitDone(b_id));
    ASSERT_TRUE(WaitCompleted(++completed));

    const std::vector<Progress> a_seen = ProgressOf(a_id);
    ASSERT_EQ(a_seen.size(), 1u);
    EXPECT_EQ(a_seen[0].code, eAVClient::kFileDone);
    EXPECT_EQ(a_seen[0].size, 2500u);
    // No byte and no end message for the first file; the second goes on at once.
    const std::vector<std::string> texts = peer_.frame_texts();
    EXPECT_EQ(std::vector<std::string>(texts.begin() + static_cast<std::ptrdiff_t>(frames_before), texts.end()),
              (std::vector<std::string>{Announcement(first), Announcement(second), "UPLOAD_END"}));
    EXPECT_EQ(peer_.raw_bytes_received() - raw_before, 1500u);
  }
}

TEST_F(FilePushTest, SecondFileWaitsForTheFirstFilesEnd) {
  eAVClient& link = ConnectedFileLink();
  const std::string first = MakeFile("a.bin", 2500, 5);
  const std::string second = MakeFile("b.bin", 1500, 6);
  EXPECT_EQ(PushTwoFiles(link, "f1", first, "f2", second), std::make_pair(true, false));
  // Right after both pushes, the second file is still queued behind the first.
  EXPECT_TRUE(OnControl([&] { return link.HasPendingFile(); }));
  ASSERT_TRUE(WaitDone("f2", 30s));
  ASSERT_TRUE(WaitCompleted(2));

  // The second announcement comes only after the first UPLOAD_END.
  EXPECT_EQ(peer_.frame_texts(),
            (std::vector<std::string>{Announcement(first), "UPLOAD_END", Announcement(second), "UPLOAD_END"}));
  EXPECT_EQ(peer_.completed_files(),
            (std::vector<std::string>{testsupport::ReadFile(first), testsupport::ReadFile(second)}));
  EXPECT_EQ(ProgressOf("f2").front().code, eAVClient::kFileProgress);
  EXPECT_EQ(ProgressOf("f2").back().code, eAVClient::kFileDone);
}

// A device with a small receive window, and a link whose socket can take a whole small
// file at once, as the kernel's buffers on a real network do: "written" is then far from
// "received".
class RoomyLink : public eAVClient {
 public:
  // Runs on the device loop, which owns bev_; bev_ is null before a connection, so the link must
  // already be connected.
  void WidenSendBuffer() {
    devlink::RunOnDeviceLoopAndWait([&] {
      const int size = 1 << 20;  // the system caps it; a few hundred KiB remain
      if (bev_ != nullptr) setsockopt(bufferevent_getfd(bev_), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    });
  }
};

class SlowDeviceTest : public FilePushTest {
 protected:
  // 192 KiB is 196608 bytes, far more than the peer's 4096-byte receive window.
  static constexpr std::size_t kFileSize = 192 << 10;
  static constexpr int kReceiveWindow = 4096;

  void SetUp() override {
    // Calls LinkTest::SetUp rather than FilePushTest::SetUp, so the receive buffer is set before
    // Listen.
    LinkTest::SetUp();
    peer_.SetReceiveBuffer(kReceiveWindow);
    ASSERT_TRUE(peer_.Listen());
  }

  RoomyLink& ConnectedRoomyLink() {
    // The buffer is widened after ConnectAndWait because only then does the link have a socket.
    RoomyLink& link = NewLink<RoomyLink>(0);
    ConnectAndWait(link, peer_);
    link.WidenSendBuffer();
    return link;
  }

  // The device answers the first connection's announcement at once, then reads nothing
  // for `pause`; later connections are served at once.
  void PauseAfterTheFirstAnswer(std::chrono::milliseconds pause) {
    peer_.SetReadyScript([pause](const DevicePeer::Announcement& a, std::uint64_t held) {
      DevicePeer::ReadyReply reply = DevicePeer::DefaultReply(a, held);
      // Only the first connection pauses, so a reconnect is served at once.
      if (a.connection == 1) reply.stop_reading = pause;
      return reply;
    });
  }
};

TEST_F(SlowDeviceTest, DoneOnlyOnceTheDeviceHasTakenEveryByte) {
  RoomyLink& link = ConnectedRoomyLink();
  PauseAfterTheFirstAnswer(3s);
  // Samples the peer's byte count for each report, which the check on seen below relies on.
  progress_probe_ = [this] { return peer_.raw_bytes_received(); };
  const std::string path = MakeFile("a.bin", kFileSize, 14);
  ASSERT_TRUE(PushFile(link, "f1", path));
  ASSERT_TRUE(WaitDone("f1", 30s));
  ASSERT_TRUE(WaitCompleted(1));

  const std::vector<Progress> seen = ProgressOf("f1");
  ASSERT_EQ(seen.back().code, eAVClient::kFileDone);
  // At most what the device's receive window holds was still unread.
  EXPECT_GE(seen.back().seen, kFileSize - 64 * 1024);
  EXPECT_EQ(peer_.completed_files(), std::vector<std::string>{testsupport::ReadFile(path)});
  // A single announcement shows the 3 s pause did not make the link reconnect.
  EXPECT_EQ(peer_.announcements().size(), 1u);
}

TEST_F(SlowDeviceTest, DeviceThatStopsTakingBytesIsDroppedAndTheFileResumed) {
  RoomyLink& link = ConnectedRoomyLink();
  // Two seconds without taking bytes is a stall, and the 600 s pause far exceeds it, so the link
  // drops the device and resumes on a new connection.
  link.SetAcknowledgeStall(2s);
  PauseAfterTheFirstAnswer(600s);
  const std::string path = MakeFile("a.bin", kFileSize, 15);
  ASSERT_TRUE(PushFile(link, "f1", path));
  ASSERT_TRUE(WaitCompleted(1));
  ASSERT_TRUE(WaitDone("f1"));

  const auto announced = peer_.announcements();
  // The second announcement must come on a new connection, and no report along the way may be
  // negative.
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_EQ(announced[1].connection, 2);
  EXPECT_EQ(peer_.completed_files(), std::vector<std::string>{testsupport::ReadFile(path)});
  for (const Progress& p : ProgressOf("f1")) EXPECT_GE(p.code, 0);
  EXPECT_EQ(ProgressOf("f1").back().code, eAVClient::kFileDone);
}

class FileResumeTest : public SlowDeviceTest, public ::testing::WithParamInterface<Cut> {};

TEST_P(FileResumeTest, ResumesAfterTheDeviceDropsTheConnection) {
  // The device takes a while, reads part of the file and drops the connection.
  RoomyLink& link = ConnectedRoomyLink();
  PauseAfterTheFirstAnswer(2s);
  // The peer closes after 100000 bytes with a FIN or an RST, as the parameter says.
  peer_.CloseAfter(100000, GetParam());
  const std::string path = MakeFile("big.bin", kFileSize, 7);
  ASSERT_TRUE(PushFile(link, "big", path));
  ASSERT_TRUE(WaitCompleted(1));
  ASSERT_TRUE(WaitDone("big"));

  EXPECT_EQ(GetFileMd5Hex(path), GetFileMd5Hex(testsupport::WriteFile(testsupport::TestDir() + "got.bin",
                                                                       peer_.completed_files()[0])));
  // Every byte went out once: the second connection went on where the device stood.
  EXPECT_EQ(peer_.raw_bytes_received(), kFileSize);
  const auto announced = peer_.announcements();
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_EQ(announced[0].connection, 1);
  EXPECT_EQ(announced[1].connection, 2);
  EXPECT_EQ(announced[1].size, kFileSize);
  EXPECT_EQ(announced[1].md5, GetFileMd5Hex(path));
  const std::vector<Progress> seen = ProgressOf("big");
  for (const Progress& p : seen) EXPECT_GE(p.code, 0);
  // Exactly one report with code 0 across both connections.
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const Progress& p) { return p.code == 0; }), 1);
  EXPECT_EQ(seen.back().code, eAVClient::kFileDone);
}

// Names the instances Fin and Rst after the cut.
INSTANTIATE_TEST_SUITE_P(Cuts, FileResumeTest, ::testing::Values(Cut::kFin, Cut::kRst),
                         [](const auto& info) { return std::string(info.param == Cut::kFin ? "Fin" : "Rst"); });

TEST_F(SlowDeviceTest, ResumesOnTheNextConnectionFromTheFileOpenedAnew) {
  // The device reads part of the file and drops the connection. Before it answers the
  // next announcement the file is replaced by one that differs only at its end: the
  // rest must come from the file as it is now, from where the device stands.
  RoomyLink& link = ConnectedRoomyLink();
  peer_.CloseAfter(100000, Cut::kFin);
  const std::string path = MakeFile("a.bin", kFileSize, 17);
  const std::string md5 = GetFileMd5Hex(path);
  std::string after = testsupport::ReadFile(path);
  // Inverts the last 1000 bytes, which lie well past the cut at 100000 bytes.
  for (std::size_t i = kFileSize - 1000; i < kFileSize; ++i) after[i] = static_cast<char>(~after[i]);
  const std::string replacement = testsupport::WriteFile(testsupport::TestDir() + "next.bin", after);
  std::atomic<std::uint64_t> resumed_from{0};
  // At the second connection's announcement the file is swapped in by rename and the device's held
  // offset is recorded, before the peer answers.
  peer_.SetReadyScript([&](const DevicePeer::Announcement& a, std::uint64_t held) {
    if (a.connection == 2) {
      EXPECT_EQ(rename(replacement.c_str(), path.c_str()), 0);
      resumed_from = held;
    }
    return DevicePeer::DefaultReply(a, held);
  });
  ASSERT_TRUE(PushFile(link, "f1", path));
  ASSERT_TRUE(WaitCompleted(1));
  ASSERT_TRUE(WaitDone("f1"));

  // The peer ends with the new content, so the resumed part was read from the replaced file.
  EXPECT_EQ(Digests(peer_.completed_files()), Digests({after}));
  EXPECT_EQ(peer_.raw_bytes_received(), kFileSize);  // every byte once
  const auto announced = peer_.announcements();
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_EQ(announced[1].md5, md5);  // the digest taken when the file was accepted
  const std::vector<Progress> seen = ProgressOf("f1");
  ASSERT_GT(resumed_from.load(), 0u);
  // Progress on the second connection starts at exactly the offset the device held.
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const Progress& p) {
    return p.code == eAVClient::kFileProgress && p.offset == resumed_from.load();
  }));
  EXPECT_EQ(seen.back().code, eAVClient::kFileDone);
}

TEST_F(FilePushTest, DigestIsComputedOffTheControlThread) {
  eAVClient& link = ConnectedFileLink();
  std::promise<void> release;
  std::shared_future<void> held = release.get_future().share();
  // Blocks the multiproc thread until release is set, so the digest waits.
  ASSERT_TRUE(ui::ThreadManager::PostTask(ui::kThreadMultiproc, [held] { held.wait(); }));
  const std::string path = MakeFile("a.bin", 2500, 16);
  EXPECT_TRUE(PushFile(link, "f1", path));
  // The control thread still serves while the digest waits; nothing is announced yet.
  EXPECT_TRUE(OnControl([&] { return link.HasPendingFile(); }));
  // For a full second nothing is announced while the digest waits.
  EXPECT_FALSE(peer_.WaitUntil([&] { return !peer_.announcements().empty(); }, 1s));
  release.set_value();
  ASSERT_TRUE(WaitCompleted(1));
  ASSERT_TRUE(WaitDone("f1"));
  EXPECT_EQ(peer_.frame_texts(), (std::vector<std::string>{Announcement(path), "UPLOAD_END"}));
}

// A FIFO put in place of a pushed file before its digest is taken: the digest does not
// wait for a writer, the file is dropped with its one -2 report, and the next push goes out.
TEST_F(FilePushTest, AFifoInPlaceOfThePushedFileIsDroppedAndTheNextPushGoesOut) {
  eAVClient& link = ConnectedFileLink();
  std::promise<void> release;
  std::shared_future<void> held = release.get_future().share();
  ASSERT_TRUE(ui::ThreadManager::PostTask(ui::kThreadMultiproc, [held] { held.wait(); }));
  const std::string first = MakeFile("a.bin", 2500, 20);
  EXPECT_TRUE(PushFile(link, "f1", first));
  // The file becomes a FIFO while the blocked digest has not yet opened it.
  ASSERT_EQ(unlink(first.c_str()), 0);
  ASSERT_EQ(mkfifo(first.c_str(), 0600), 0);
  release.set_value();
  const bool dropped = WaitDone("f1");
  // A digest stuck in open() is let go, so the test ends either way.
  if (!dropped) close(open(first.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(dropped);

  const std::string second = MakeFile("b.bin", 1500, 21);
  EXPECT_TRUE(PushFile(link, "f2", second));
  ASSERT_TRUE(WaitDone("f2"));
  ASSERT_TRUE(WaitCompleted(1));
  const std::vector<Progress> seen = ProgressOf("f1");
  // One unreadable report for the first file, which the peer never hears of.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].code, eAVClient::kFileUnreadable);
  EXPECT_EQ(ProgressOf("f2").back().code, eAVClient::kFileDone);
  EXPECT_EQ(peer_.completed_files(), std::vector<std::string>{testsupport::ReadFile(second)});
  EXPECT_EQ(peer_.frame_texts(), (std::vector<std::string>{Announcement(second), "UPLOAD_END"}));
}

// A scripted answer to the first file's announcement, and whether that file's bytes should then
// reach the peer.
struct HostileCase {
  const char* name;
  std::function<DevicePeer::ReadyReply()> reply;
  bool file_sent;
};

// Prints the case name in gtest messages.
void PrintTo(const HostileCase& hostile, std::ostream* out) { *out << hostile.name; }

class HostileReadyTest : public FilePushTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileReadyTest, NeverSendsAFileTwice) {
  eAVClient& link = ConnectedFileLink();
  const std::string first = MakeFile("a.bin", 2500, 8);
  const std::string second = MakeFile("b.bin", 1500, 9);
  const std::string first_md5 = GetFileMd5Hex(first);
  peer_.SetReadyScript([&](const DevicePeer::Announcement& a, std::uint64_t held) {
    return a.md5 == first_md5 ? GetParam().reply() : DevicePeer::DefaultReply(a, held);
  });
  EXPECT_EQ(PushTwoFiles(link, "f1", first, "f2", second), std::make_pair(true, false));
  const bool sent = GetParam().file_sent;
  ASSERT_TRUE(WaitDone("f2", 30s));
  ASSERT_TRUE(WaitCompleted(sent ? 2 : 1));

  // 2500 + 1500 = 4000 raw bytes when the first file is sent, only 1500 otherwise: never a second
  // copy.
  EXPECT_EQ(peer_.raw_bytes_received(), (sent ? 2500u : 0u) + 1500u);
  std::vector<std::string> expected = {Announcement(first)};
  if (sent) expected.push_back("UPLOAD_END");
  expected.push_back(Announcement(second));
  expected.push_back("UPLOAD_END");
  std::vector<std::string> texts = peer_.frame_texts();
  // HELLO frames are dropped before comparing, leaving only announcements and end messages.
  std::erase(texts, "HELLO");
  EXPECT_EQ(texts, expected);
  const std::vector<Progress> seen = ProgressOf("f1");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().code, eAVClient::kFileDone);
  for (const Progress& p : seen) EXPECT_GE(p.code, 0);
}

// A framed ready answer carrying the given offset.
std::string Ready(const std::string& offset) { return DevicePeer::MakeFrame("UPLOAD_READY:" + offset); }

// The answers: split across two writes, after another frame, twice at once, twice apart in time,
// and an offset of 25 digits, after which no byte of the first file is expected.
INSTANTIATE_TEST_SUITE_P(
    Answers, HostileReadyTest,
    ::testing::Values(
        HostileCase{"Split",
                    [] {
                      // The frame is cut after its sixth byte into two writes.
                      const std::string frame = Ready("0");
                      return DevicePeer::ReadyReply{{frame.substr(0, 6), frame.substr(6)}, 0, 0ms, 100ms};
                    },
                    true},
        HostileCase{"AfterAnotherFrame",
                    [] { return DevicePeer::ReadyReply{{DevicePeer::MakeFrame("HELLO") + Ready("0")}, 0}; }, true},
        HostileCase{"RepeatedAtOnce", [] { return DevicePeer::ReadyReply{{Ready("0") + Ready("0")}, 0}; }, true},
        HostileCase{"RepeatedLater",
                    [] { return DevicePeer::ReadyReply{{Ready("0"), Ready("0")}, 0, 0ms, 50ms}; }, true},
        HostileCase{"TwentyFiveDigits",
                    [] { return DevicePeer::ReadyReply{{Ready("1234567890123456789012345")}, std::nullopt}; },
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FilePushTest, UnaskedReadyAnswersAreIgnored) {
  eAVClient& link = CountingFileLink();
  // An UPLOAD_READY that no announcement asked for, sent before any push.
  const std::string unasked = DevicePeer::MakeFrame("UPLOAD_READY:0");
  peer_.SendRaw(unasked);
  // The push below starts only after the link has handled the unasked answer.
  WaitTakenIn(unasked.size());
  const std::string path = MakeFile("a.bin", 2500, 10);
  ASSERT_TRUE(PushFile(link, "f1", path));
  ASSERT_TRUE(WaitDone("f1"));
  ASSERT_TRUE(WaitCompleted(1));
  peer_.SendRaw(unasked);
  WaitTakenIn(3 * unasked.size());  // both unasked answers and the one asked for

  // The unasked answers caused no extra bytes or frames.
  EXPECT_EQ(peer_.raw_bytes_received(), 2500u);
  EXPECT_EQ(peer_.frame_texts(), (std::vector<std::string>{Announcement(path), "UPLOAD_END"}));
  EXPECT_EQ(peer_.completed_files().size(), 1u);
}

TEST_F(FilePushTest, FileThatCanNoLongerBeReadIsDroppedWithOneReport) {
  eAVClient& link = ConnectedFileLink();
  const std::string first = MakeFile("a.bin", 2500, 11);
  const std::string second = MakeFile("b.bin", 1500, 12);
  const std::string first_md5 = GetFileMd5Hex(first);
  peer_.SetReadyScript([&](const DevicePeer::Announcement& a, std::uint64_t held) {
    DevicePeer::ReadyReply reply = DevicePeer::DefaultReply(a, held);
    if (a.md5 == first_md5) {
      // The device answers only once the file has gone away.
      testsupport::WaitFor([&] { return access(first.c_str(), F_OK) != 0; });
      // The peer then expects no file bytes from this announcement.
      reply.expect_from.reset();
    }
    return reply;
  });
  EXPECT_EQ(PushTwoFiles(link, "f1", first, "f2", second), std::make_pair(true, false));
  // Deleted right after the pushes; the peer's answer waits for this.
  ASSERT_EQ(unlink(first.c_str()), 0);
  ASSERT_TRUE(WaitDone("f2"));
  ASSERT_TRUE(WaitCompleted(1));

  const std::vector<Progress> seen = ProgressOf("f1");
  ASSERT_EQ(seen.size(), 1u);
  // One unreadable report for the first file, and the second arrives alone.
  EXPECT_EQ(seen[0].code, eAVClient::kFileUnreadable);
  EXPECT_EQ(peer_.completed_files(), std::vector<std::string>{testsupport::ReadFile(second)});
  EXPECT_FALSE(OnControl([&] { return link.HasPendingFile(); }));
}

// How a file goes away while it is pushed: truncated while its bytes stream, or deleted
// before the device's ready answer arrives.
enum class Gone { kTruncated, kDeleted };

void PrintTo(Gone gone, std::ostream* out) { *out << (gone == Gone::kTruncated ? "truncated" : "deleted"); }

class GoneFileTest : public FilePushTest, public ::testing::WithParamInterface<Gone> {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    peer_.SetReceiveBuffer(4096);  // the link gets far ahead of the device only slowly
    ASSERT_TRUE(peer_.Listen());
  }
};

TEST_P(GoneFileTest, TheDeviceStartsCleanAndTheNextFileArrivesWholeAndIsAnswered) {
  eAVClient& link = ConnectedFileLink();
  // 4 MiB against a 4096-byte window, so the first file is still streaming when it is cut.
  const std::string first = MakeFile("a.bin", 4 << 20, 18);
  const std::string second = MakeFile("b.bin", 300000, 19);
  const std::string first_md5 = GetFileMd5Hex(first);
  peer_.SetReadyScript([&](const DevicePeer::Announcement& a, std::uint64_t held) {
    DevicePeer::ReadyReply reply = DevicePeer::DefaultReply(a, held);
    if (a.md5 != first_md5) return reply;
    if (GetParam() == Gone::kDeleted) {
      EXPECT_EQ(unlink(first.c_str()), 0);
    } else {
      reply.stop_reading = 1s;  // a busy device: the file is cut short while it streams
    }
    return reply;  // the device now waits for all of the first file's bytes
  });
  EXPECT_EQ(PushTwoFiles(link, "f1", first, "f2", second), std::make_pair(true, false));
  if (GetParam() == Gone::kTruncated) {
    ASSERT_TRUE(testsupport::WaitFor([&] { return !ProgressOf("f1").empty(); }));  // its bytes have started
    // Cut to 1 MiB, so the file now ends short of the size the link announced.
    ASSERT_EQ(truncate(first.c_str(), 1 << 20), 0);
  }
  ASSERT_TRUE(WaitDone("f2", 30s));
  ASSERT_TRUE(WaitCompleted(1));

  EXPECT_EQ(Digests(peer_.completed_files()), Digests({testsupport::ReadFile(second)}));
  const std::vector<Progress> first_seen = ProgressOf("f1");
  ASSERT_FALSE(first_seen.empty());
  EXPECT_EQ(first_seen.back().code, eAVClient::kFileUnreadable);
  // Exactly one negative report, the last one, whichever way the file went.
  EXPECT_EQ(std::count_if(first_seen.begin(), first_seen.end(), [](const Progress& p) { return p.code < 0; }), 1);
  EXPECT_EQ(ProgressOf("f2").back().code, eAVClient::kFileDone);
  const auto announced = peer_.announcements();
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_EQ(announced[1].connection, 2);  // the device was left mid-file: a new connection
  EXPECT_FALSE(OnControl([&] { return link.HasPendingFile(); }));
}

INSTANTIATE_TEST_SUITE_P(Cuts, GoneFileTest, ::testing::Values(Gone::kTruncated, Gone::kDeleted),
                         [](const auto& info) { return std::string(info.param == Gone::kTruncated ? "Truncated" : "Deleted"); });

TEST_F(FilePushTest, RefusesEmptyMissingAndDuplicateFilesAndOfflineLinks) {
  eAVClient& offline = NewLink(0);
  const std::string path = MakeFile("a.bin", 2500, 13);
  // A link that never connected refuses the push.
  EXPECT_FALSE(PushFile(offline, "f0", path));

  eAVClient& link = ConnectedFileLink();
  // Empty files, missing paths and folders are refused and leave no report.
  EXPECT_FALSE(PushFile(link, "empty", testsupport::WriteFile(testsupport::TestDir() + "empty.bin", "")));
  EXPECT_FALSE(PushFile(link, "missing", testsupport::TestDir() + "missing.bin"));
  EXPECT_FALSE(PushFile(link, "folder", testsupport::TestDir()));
  EXPECT_EQ(PushTwoFiles(link, "f1", path, "f1", path), std::make_pair(true, false));  // its id is taken
  ASSERT_TRUE(WaitDone("f1"));

  // Only the first accepted push was announced, and it got its two reports.
  EXPECT_EQ(peer_.announcements().size(), 1u);
  EXPECT_EQ(ProgressOf("f1").size(), 2u);
  EXPECT_TRUE(ProgressOf("empty").empty());
  EXPECT_TRUE(ProgressOf("missing").empty());
  EXPECT_TRUE(ProgressOf("f0").empty());
}

}  // namespace
}  // namespace devlink_test
