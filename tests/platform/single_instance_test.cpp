/*
 * Tests SingleInstance. One process per folder holds a lock and listens on a socket in that
 * folder. Later starts hand their arguments over as a JSON array of strings and get a Role back.
 * Inbox stands in for the first instance's callback, taking, refusing or holding each message's
 * Answer, and HandOver plays a later start as a fresh object. The cases cover hand-over, separate
 * folders, holders that refuse, are not yet listening or never answer, a stale socket file,
 * folders too long for sockaddr_un, malformed input, and the raw interface under other names.
 */
#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <vector>

#include "tests/support/test_env.h"

using platform::SingleInstance;
using testsupport::TestDir;

namespace {

// Collects the messages a listening instance receives and answers them: takes them, or
// refuses them (as a quitting instance does), or keeps them unanswered.
class Inbox {
 public:
  // kTake accepts at once. kRefuse lets the Answer be dropped unaccepted, which the sender sees as
  // a refusal. kNever keeps the Answer, so the sender gets no reply.
  enum class Answering { kTake, kRefuse, kNever };

  explicit Inbox(Answering answering = Answering::kTake) : answering_(answering) {}

  SingleInstance::MessageCallback Callback() {
    // The callback runs while the test may be reading messages(), so both sides take mutex_.
    return [this](std::vector<std::string> arguments, SingleInstance::Answer answer) {
      std::lock_guard lock(mutex_);
      messages_.push_back(std::move(arguments));
      if (answering_ == Answering::kTake) answer.Accept();
      // Moving the Answer into unanswered_ keeps it alive as long as the Inbox, so neither an
      // accept nor a refusal is sent.
      if (answering_ == Answering::kNever) unanswered_.push_back(std::move(answer));
    };
  }
  // Returns a copy taken under the lock, a snapshot that later messages cannot change while the
  // caller indexes it.
  std::vector<std::vector<std::string>> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  const Answering answering_;
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> messages_;
  std::vector<SingleInstance::Answer> unanswered_;
};

// A later start's attempt, as a process of its own would make it.
SingleInstance::Role HandOver(const std::string& folder, const std::vector<std::string>& arguments,
                              std::chrono::milliseconds wait = std::chrono::seconds(30)) {
  // A fresh object on each call, so the attempt shares no state with the instances the test holds.
  SingleInstance later;
  return later.AcquireOrHandOver(folder, arguments, wait);
}

std::string MakeFolder(const std::string& name) {
  const std::string folder = TestDir() + name;
  std::filesystem::create_directories(folder);
  return folder;
}

TEST(SingleInstance, SecondStartHandsItsArgumentsToTheFirst) {
  const std::string folder = MakeFolder("cache_a");
  Inbox inbox;
  SingleInstance first;
  // Acquire only takes the lock; Listen must follow before any hand-over is answered, as a later
  // test shows.
  ASSERT_EQ(first.Acquire(folder), SingleInstance::Role::kFirst);
  ASSERT_TRUE(first.Listen(inbox.Callback()));

  SingleInstance second;
  // Acquire alone reports kSecond while the lock is held, and sends nothing.
  EXPECT_EQ(second.Acquire(folder), SingleInstance::Role::kSecond);
  // Spaces, a flag, non-ASCII text and an empty string must all survive the round trip unchanged.
  const std::vector<std::string> arguments = {"https://example.test/a b", "--flag", "中文", ""};
  ASSERT_EQ(HandOver(folder, arguments), SingleInstance::Role::kSecond);
  // An empty argument list is still a message, and it arrives as an empty vector.
  ASSERT_EQ(HandOver(folder, {}), SingleInstance::Role::kSecond);
  // HandOver returned kSecond only after the message was taken, so the count is checked at once,
  // without polling.
  ASSERT_EQ(inbox.messages().size(), 2u) << "each was taken, so each arrived";
  EXPECT_EQ(inbox.messages()[0], arguments);
  EXPECT_TRUE(inbox.messages()[1].empty());

  struct stat info {};
  ASSERT_EQ(stat((folder + "/SingletonSocket").c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // The socket has no group or other permission bits.
  EXPECT_EQ(info.st_mode & 0077, 0u);
}

TEST(SingleInstance, AnotherFolderRunsSideBySideAndTheLockDiesWithItsHolder) {
  const std::string folder_a = MakeFolder("cache_a");
  const std::string folder_b = MakeFolder("cache_b");
  auto first = std::make_unique<SingleInstance>();
  ASSERT_EQ(first->Acquire(folder_a), SingleInstance::Role::kFirst);
  // The do-nothing callback drops each Answer, which refuses every message.
  ASSERT_TRUE(first->Listen([](std::vector<std::string>, SingleInstance::Answer) {}));
  SingleInstance other;
  EXPECT_EQ(other.Acquire(folder_b), SingleInstance::Role::kFirst);

  // Destroying the holder removes its socket file and lets the lock go.
  first.reset();
  EXPECT_FALSE(std::filesystem::exists(folder_a + "/SingletonSocket"));
  // With the lock free, the hand-over attempt takes the lock itself. Its object is destroyed on
  // return, which is why next can take the lock after it.
  EXPECT_EQ(HandOver(folder_a, {"x"}), SingleInstance::Role::kFirst) << "nobody holds the lock: no hand-over";
  SingleInstance next;
  EXPECT_EQ(next.Acquire(folder_a), SingleInstance::Role::kFirst);
}

// A running instance that refuses a start (it quits): the start waits while it holds the
// lock and becomes the first instance once it has let the lock go.
TEST(SingleInstance, ARefusedStartWaitsForTheHolderToGoAndBecomesTheFirst) {
  const std::string folder = MakeFolder("cache_a");
  Inbox inbox(Inbox::Answering::kRefuse);
  auto first = std::make_unique<SingleInstance>();
  ASSERT_EQ(first->Acquire(folder), SingleInstance::Role::kFirst);
  ASSERT_TRUE(first->Listen(inbox.Callback()));

  SingleInstance later;
  // Runs on another thread because the call blocks while the refusing holder keeps the lock.
  std::future<SingleInstance::Role> role = std::async(std::launch::async, [&] {
    return later.AcquireOrHandOver(folder, {"later"}, std::chrono::seconds(30));
  });
  // A second message shows that the offer was made again after the first refusal instead of being
  // given up.
  ASSERT_TRUE(testsupport::WaitFor([&] { return inbox.messages().size() >= 2; })) << "offered again after a refusal";
  EXPECT_EQ(role.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "it waits while the lock is held";
  // Releasing the lock lets the waiting call take it and return.
  first.reset();
  EXPECT_EQ(role.get(), SingleInstance::Role::kFirst);
  // A temporary instance finds the lock now held by later.
  EXPECT_EQ(SingleInstance().Acquire(folder), SingleInstance::Role::kSecond) << "the later start holds the lock";
}

// A running instance that has not begun to listen yet is waited for; one that neither
// answers nor lets the lock go leaves the start unheard once its wait is over.
TEST(SingleInstance, AStartWaitsForTheHolderToListenAndGivesUpOnOneThatNeverAnswers) {
  const std::string folder = MakeFolder("cache_a");
  Inbox inbox;
  SingleInstance first;
  ASSERT_EQ(first.Acquire(folder), SingleInstance::Role::kFirst);
  // The holder has the lock but no listener yet, so this hand-over cannot complete.
  std::future<SingleInstance::Role> role = std::async(std::launch::async, [&] { return HandOver(folder, {"early"}); });
  // After one second the attempt is still waiting rather than failed.
  EXPECT_EQ(role.wait_for(std::chrono::seconds(1)), std::future_status::timeout);
  ASSERT_TRUE(first.Listen(inbox.Callback()));
  EXPECT_EQ(role.get(), SingleInstance::Role::kSecond);
  EXPECT_EQ(inbox.messages(), std::vector<std::vector<std::string>>{{"early"}});

  const std::string silent_folder = MakeFolder("cache_b");
  Inbox silent(Inbox::Answering::kNever);
  SingleInstance holder;
  ASSERT_EQ(holder.Acquire(silent_folder), SingleInstance::Role::kFirst);
  ASSERT_TRUE(holder.Listen(silent.Callback()));
  // With a one-second wait and the Answer never given, the result is kUnheard.
  EXPECT_EQ(HandOver(silent_folder, {"x"}, std::chrono::seconds(1)), SingleInstance::Role::kUnheard);
  EXPECT_EQ(silent.messages().size(), 1u) << "heard once, and waited for its answer";
}

TEST(SingleInstance, LeftOverSocketIsReplacedAndMissingFolderFails) {
  const std::string folder = MakeFolder("cache_a");
  // A plain file occupies the socket name; Acquire and Listen replace it instead of failing.
  testsupport::WriteFile(folder + "/SingletonSocket", "left over");
  Inbox inbox;
  SingleInstance first;
  ASSERT_EQ(first.Acquire(folder), SingleInstance::Role::kFirst);
  ASSERT_TRUE(first.Listen(inbox.Callback()));
  ASSERT_EQ(HandOver(folder, {"one"}), SingleInstance::Role::kSecond);
  EXPECT_EQ(inbox.messages().size(), 1u);

  SingleInstance missing;
  // A folder that does not exist gives kFailed, not kFirst.
  EXPECT_EQ(missing.Acquire(TestDir() + "no/such/folder"), SingleInstance::Role::kFailed);
}

TEST(SingleInstance, WorksInFoldersTooLongForASocketAddress) {
  std::string name = "long";
  while (name.size() < sizeof(sockaddr_un::sun_path)) name += "/abcdefghijklmnopqrstuvwxyz";
  const std::string folder = MakeFolder(name);
  ASSERT_GT(folder.size(), sizeof(sockaddr_un::sun_path));
  Inbox inbox;
  SingleInstance first;
  ASSERT_EQ(first.Acquire(folder), SingleInstance::Role::kFirst);
  ASSERT_TRUE(first.Listen(inbox.Callback()));
  ASSERT_EQ(HandOver(folder, {"deep"}), SingleInstance::Role::kSecond);
  ASSERT_EQ(inbox.messages().size(), 1u);
  EXPECT_EQ(inbox.messages()[0], std::vector<std::string>{"deep"});
  // The socket still has its usual name inside the long folder.
  EXPECT_TRUE(std::filesystem::exists(folder + "/SingletonSocket"));
}

// Writes raw bytes to the running instance's socket.
void SendRaw(const std::string& folder, const std::string& bytes) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address {};
  address.sun_family = AF_UNIX;
  const std::string path = folder + "/SingletonSocket";
  // An ASSERT in a void helper returns from SendRaw only, not from the calling test. SendRaw is
  // therefore usable only with folders short enough for sun_path.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  // address was zero-initialised, so the copied path stays NUL-terminated.
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; the loop stops on
    // the first error or zero.
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  close(fd);
}

TEST(SingleInstance, MalformedAndOversizedMessagesAreIgnored) {
  const std::string folder = MakeFolder("cache_a");
  Inbox inbox;
  SingleInstance first;
  ASSERT_EQ(first.Acquire(folder), SingleInstance::Role::kFirst);
  ASSERT_TRUE(first.Listen(inbox.Callback()));

  // Each of the next four is dropped: text that is not JSON, an object, an array holding a number,
  // and a string longer than kMaxMessageSize.
  SendRaw(folder, "not json\n");
  SendRaw(folder, "{\"url\":\"x\"}\n");
  SendRaw(folder, "[\"a\", 1]\n");
  SendRaw(folder, "[\"" + std::string(SingleInstance::kMaxMessageSize, 'x') + "\"]\n");
  // A hand-over too large to be taken is never answered, so it comes back kUnheard.
  EXPECT_EQ(HandOver(folder, {std::string(SingleInstance::kMaxMessageSize, 'y')}), SingleInstance::Role::kUnheard);
  // Only the first line of a connection counts; the second array is dropped.
  SendRaw(folder, "[\"last\"]\n[\"ignored second line\"]\n");
  // Connections are served one at a time in order: once a later message is in, every
  // one above has been dealt with.
  SendRaw(folder, "[\"after\"]\n");
  ASSERT_TRUE(testsupport::WaitFor([&] { return inbox.messages().size() >= 2; }));
  // Exactly last and after, in that order, show that every earlier message was discarded.
  EXPECT_EQ(inbox.messages(), (std::vector<std::vector<std::string>>{{"last"}, {"after"}}));
}

TEST(SingleInstance, RawMessagesUnderOtherNamesEndWhenTheSenderCloses) {
  const std::string folder = MakeFolder("runtime_a");
  // Names gives the lock file and socket names to use in place of the defaults.
  const SingleInstance::Names names{"lock_name", "socket_name"};
  std::mutex mutex;
  std::vector<std::string> received;
  SingleInstance first(names);
  ASSERT_EQ(first.Acquire(folder), SingleInstance::Role::kFirst);
  // 16 is the largest raw message kept; the callback receives the text as sent.
  ASSERT_TRUE(first.ListenRaw(16, [&](std::string message) {
    std::lock_guard lock(mutex);
    received.push_back(std::move(message));
  }));
  EXPECT_TRUE(std::filesystem::exists(folder + "/lock_name"));
  EXPECT_EQ(SingleInstance(names).Acquire(folder), SingleInstance::Role::kSecond);
  // The default names use a different lock, so the two instances do not exclude each other.
  EXPECT_EQ(SingleInstance().Acquire(folder), SingleInstance::Role::kFirst) << "another lock name";

  // Five bytes with a newline and a NUL inside, which shows raw messages are split neither at
  // lines nor at NUL.
  const std::string with_lines(std::string("a\nb\0c", 5));
  // 17 bytes is over the limit of 16. The send still reports success, but the listener drops the
  // message.
  ASSERT_TRUE(SingleInstance::SendRawToRunning(folder, "socket_name", std::string(17, 'x')));
  ASSERT_TRUE(SingleInstance::SendRawToRunning(folder, "socket_name", with_lines));
  ASSERT_TRUE(testsupport::WaitFor([&] {
    std::lock_guard lock(mutex);
    return !received.empty();
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(received, std::vector<std::string>{with_lines}) << "the longer message is dropped";
}

TEST(SingleInstance, MessageTextIsAJsonArrayOfStrings) {
  // Quotes and the newline are escaped, and no spaces are added between elements.
  EXPECT_EQ(SingleInstance::MakeMessage({"a", "\"b\"\n"}), R"(["a","\"b\"\n"])");
  std::vector<std::string> arguments = {"unchanged"};
  // A failed parse leaves the output vector as it was.
  EXPECT_FALSE(SingleInstance::ParseMessage("[1]", arguments));
  EXPECT_FALSE(SingleInstance::ParseMessage("", arguments));
  EXPECT_EQ(arguments, std::vector<std::string>{"unchanged"});
  EXPECT_TRUE(SingleInstance::ParseMessage(R"(["x","y"])", arguments));
  EXPECT_EQ(arguments, (std::vector<std::string>{"x", "y"}));
}

}  // namespace
