#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "Orvane/upload/uploads.h"
#include "common/logging/logging.h"
#include "tests/support/http/fake_vendor.h"
#include "tests/support/http/test_http_server.h"
#include "tests/support/test_env.h"
#include "tests/support/loopback.h"

namespace {

using testhttp::Status;

// A loopback port that nothing listens on: bound once, then released.
int UnusedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int port = testsupport::BindLoopback(fd);
  close(fd);
  return port;
}

long PeakResidentKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A peer on 127.0.0.1 that takes one PUT and then holds it up without ever failing it.
class StallingPeer {
 public:
  enum class Mode {
    kSlowReader,      // reads the body 16 bytes every 100 ms through a small receive buffer
    kTrickledAnswer,  // reads the whole request, then answers one byte every 100 ms, never ending
    kSilent,          // reads the whole request and never answers
  };

  explicit StallingPeer(Mode mode) : mode_(mode) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;  // inherited by the accepted connection
    setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    port_ = testsupport::BindLoopback(listener_, 1);
    thread_ = std::thread([this] { Serve(); });
  }

  ~StallingPeer() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/put"; }
  // True once the PUT's connection was accepted within the timeout.
  bool WaitAccepted(std::chrono::seconds timeout) {
    return accepted_future_.wait_for(timeout) == std::future_status::ready;
  }

 private:
  // Waits up to 100 ms for the socket to become readable; false once the peer stops.
  bool Readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return !stop_ && poll(&entry, 1, 100) > 0;
  }

  void Serve() {
    int connection = -1;
    while (connection < 0 && !stop_) {
      if (Readable(listener_)) connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (connection < 0) return;
    accepted_.set_value();
    std::string request;
    char buffer[65536];
    while (!stop_) {
      if (mode_ == Mode::kSlowReader) {
        if (recv(connection, buffer, 16, MSG_DONTWAIT) == 0) break;
        pollfd none{-1, 0, 0};
        poll(&none, 1, 100);
        continue;
      }
      if (!RequestComplete(request)) {
        if (!Readable(connection)) continue;
        const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
        if (RequestComplete(request) && mode_ == Mode::kTrickledAnswer) send(connection, "HTTP/1.1 200 OK\r\nX-Slow: ", 26, MSG_NOSIGNAL);
        continue;
      }
      if (mode_ == Mode::kTrickledAnswer) send(connection, "a", 1, MSG_NOSIGNAL);
      pollfd none{-1, 0, 0};
      poll(&none, 1, 100);
    }
    close(connection);
  }

  static bool RequestComplete(const std::string& request) {
    const std::size_t headEnd = request.find("\r\n\r\n");
    const std::size_t length = request.find("Content-Length: ");
    if (headEnd == std::string::npos || length == std::string::npos) return false;
    return request.size() >= headEnd + 4 + std::stoull(request.substr(length + 16));
  }

  const Mode mode_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::promise<void> accepted_;
  std::future<void> accepted_future_ = accepted_.get_future();
  std::thread thread_;
};

class HttpPutTest : public ::testing::Test {
 protected:
  const std::string content_ = "package bytes \x01\x02\x03 end";
  const std::string file_ = testsupport::WriteFile(testsupport::TestDir() + "pkg.zip", content_);
  testhttp::Server server_;
};

struct AnswerCase {
  const char* name;
  std::vector<testhttp::Answer> answers;
  std::size_t attempts;
  UploadResult result;
};

TEST_F(HttpPutTest, RetriesOnlyServerErrorsAndAtMostThreeTimes) {
  const std::vector<AnswerCase> cases = {
      {"always 503", {Status(503)}, 4, {"Service Unavailable", 503}},
      {"503 twice, then created", {Status(503), Status(503), Status(201)}, 3, {"Created", 201}},
      {"404", {Status(404)}, 1, {"Not Found", 404}},
      {"200", {Status(200)}, 1, {"OK", 200}},
  };
  for (const AnswerCase& c : cases) {
    const std::string path = std::string("/put/") + std::to_string(&c - cases.data());
    server_.Script(path, c.answers);
    testing::internal::CaptureStdout();
    const UploadResult result = HttpPutFile(server_.Url(path), file_);
    const std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_EQ(result.code, c.result.code) << c.name;
    EXPECT_EQ(result.message, c.result.message) << c.name;
    const auto requests = server_.Requests(path);
    ASSERT_EQ(requests.size(), c.attempts) << c.name;
    for (const testhttp::Request& request : requests) {
      EXPECT_EQ(request.method, "PUT") << c.name;
      EXPECT_EQ(request.body, content_) << c.name;
      EXPECT_EQ(request.Header("Content-Length"), std::to_string(content_.size())) << c.name;
    }
    std::string expected;
    for (std::size_t i = 0; i < c.attempts; ++i) {
      expected += "send request to [" + server_.Url(path) + "]\n";
      expected += "request=[PUT " + path + " HTTP/1.1\r\nContent-Length: " + std::to_string(content_.size()) +
                  "\r\nHost: 127.0.0.1:" + std::to_string(server_.Port()) + "\r\nConnection: Close\r\n\r\n]\n";
      if (i + 1 < c.attempts) expected += "will retry, retryIndex: " + std::to_string(i) + "\n";
    }
    expected += "Send request over, status=" + std::to_string(c.result.code) + ", reason=" + c.result.message + "\n";
    EXPECT_EQ(printed, expected) << c.name;
  }
}

TEST_F(HttpPutTest, SendsTheRawTargetAndPrintsNoQuery) {
  const std::string target = "/bucket/dir%2Fname%20x.zip?X-Signature=a%2Bb%3D&Expires=1";
  server_.Script("/bucket/dir/name x.zip", Status(200));
  testing::internal::CaptureStdout();
  const UploadResult result = HttpPutFile(server_.Url(target) + "#fragment", file_);
  const std::string printed = testing::internal::GetCapturedStdout();

  EXPECT_EQ(result.code, 200);
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, target);
  EXPECT_EQ(printed.find("Signature"), std::string::npos) << printed;
  EXPECT_NE(printed.find("PUT /bucket/dir%2Fname%20x.zip HTTP/1.1"), std::string::npos) << printed;
}

// A control character would go out raw in the request line and could add a header of its
// own: such a URL is refused as malformed before any connection, and no printed or logged
// line carries it raw. A space goes out percent-encoded.
TEST_F(HttpPutTest, ControlCharactersAreRefusedBeforeAnyConnectionAndSpacesEncoded) {
  ASSERT_FALSE(InitFileLogger(testsupport::TestDir(), "upload.txt").empty());
  server_.Script("/up/x", Status(200));
  const std::string base = server_.BaseUrl();
  const std::vector<std::string> refused = {
      base + "/up/x HTTP/1.1\r\nX-Injected: yes\r\nX-Rest:",
      base + "/up/x?token=a\r\nX-Injected: yes",
      base + "/up/x\nX-Injected: yes",
      base + "/up/\tx",
      base + "/up/x\x7f",
      "http://127.0.0.1\r\nX-Injected: yes\r\n:" + std::to_string(server_.Port()) + "/up/x",
  };
  for (const std::string& url : refused) {
    testing::internal::CaptureStdout();
    const UploadResult result = HttpPutFile(url, file_);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result.message, "Syntax error: control character in URL") << url;
    EXPECT_EQ(result.code, -1) << url;
    EXPECT_EQ(printed.find_first_of("\r\t\x7f"), std::string::npos) << printed;
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    EXPECT_EQ(printed.rfind("send request to [", 0), 0u) << printed;
  }
  EXPECT_EQ(server_.Connections(), 0u);
  const std::string log = testsupport::ReadFile(testsupport::TestDir() + "logs/main/upload.txt");
  EXPECT_EQ(log.find("X-Injected: yes\r"), std::string::npos) << log;
  EXPECT_NE(log.find("x HTTP/1.1%0D%0AX-Injected: yes%0D%0AX-Rest: ret -1"), std::string::npos) << log;

  testing::internal::CaptureStdout();
  const UploadResult spaced = HttpPutFile(base + "/up/a b.zip?name=c d", file_);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(spaced.code, 404);  // nothing scripted there: it reached the server whole
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/up/a%20b.zip?name=c%20d");
  EXPECT_TRUE(requests[0].Header("X-Injected").empty());
  EXPECT_NE(printed.find("request=[PUT /up/a%20b.zip HTTP/1.1\r\n"), std::string::npos) << printed;
}

TEST_F(HttpPutTest, ConnectionFailuresAndMissingFilesAreResults) {
  const UploadResult refused = HttpPutFile("http://127.0.0.1:" + std::to_string(UnusedPort()) + "/x", file_);
  EXPECT_EQ(refused.code, ECONNREFUSED);
  EXPECT_NE(refused.message.find("Connection refused"), std::string::npos) << refused.message;

  const UploadResult missing = HttpPutFile(server_.Url("/x"), testsupport::TestDir() + "missing.zip");
  EXPECT_EQ(missing.code, -1);
  EXPECT_EQ(missing.message, "file not found");
  const UploadResult folder = HttpPutFile(server_.Url("/x"), testsupport::TestDir());
  EXPECT_EQ(folder.code, -1);
  EXPECT_EQ(folder.message, "file not found");

  const UploadResult malformed = HttpPutFile("http://127.0.0.1:99999/x", file_);
  EXPECT_EQ(malformed.code, -1);
  EXPECT_FALSE(malformed.message.empty());
  const UploadResult otherScheme = HttpPutFile("ftp://127.0.0.1:" + std::to_string(server_.Port()) + "/x", file_);
  EXPECT_EQ(otherScheme.code, -1);
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(HttpPutTest, StreamsALargeFileWithBoundedMemory) {
  constexpr std::int64_t kSize = 1LL << 30;
  const std::string sparse = testsupport::TestDir() + "sparse.zip";
  ASSERT_EQ(truncate(testsupport::WriteFile(sparse, "").c_str(), kSize), 0);
  server_.KeepBodiesUpTo(0);
  server_.Script("/large", Status(201));
  const long peakBefore = PeakResidentKib();

  testing::internal::CaptureStdout();
  const UploadResult result = HttpPutFile(server_.Url("/large"), sparse);
  testing::internal::GetCapturedStdout();

  EXPECT_EQ(result.code, 201);
  const auto requests = server_.Requests("/large");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].bodySize, kSize);
  EXPECT_LT(PeakResidentKib() - peakBefore, 64 * 1024) << "KiB more at the peak";
}

TEST_F(HttpPutTest, HttpsPeersAreVerified) {
  testhttp::Server secure(testhttp::Server::Scheme::kHttps);
  secure.Script("/put", Status(201));

  const UploadResult untrusted = HttpPutFile(secure.Url("/put"), file_);
  EXPECT_EQ(untrusted.code, -1);
  EXPECT_TRUE(secure.Requests().empty());

  // The system's CA store, as OpenSSL finds it, now holds the server's certificate.
  setenv("SSL_CERT_FILE", secure.CertificateFile().c_str(), 1);
  const UploadResult trusted = HttpPutFile(secure.Url("/put"), file_);
  unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(trusted.code, 201) << trusted.message;
  const auto requests = secure.Requests("/put");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, content_);
}

TEST_F(HttpPutTest, APeerThatStallsOrTricklesEndsTheAttemptAsATimeOut) {
  struct Case {
    const char* name;
    StallingPeer::Mode mode;
    std::int64_t fileSize;
  };
  const std::vector<Case> cases = {
      {"slow reader", StallingPeer::Mode::kSlowReader, 64LL << 20},  // more than the socket buffers hold
      {"trickled answer", StallingPeer::Mode::kTrickledAnswer, 1024},
      {"silent", StallingPeer::Mode::kSilent, 1024},
  };
  const LowSpeedLimit limit{1024, std::chrono::seconds(2)};
  for (const Case& c : cases) {
    const std::string file = testsupport::WriteFile(testsupport::TestDir() + "stall.zip", "");
    ASSERT_EQ(truncate(file.c_str(), c.fileSize), 0);
    std::future<UploadResult> put;
    {
      StallingPeer peer(c.mode);
      testing::internal::CaptureStdout();
      put = std::async(std::launch::async, [url = peer.Url(), &file, &limit] { return HttpPutFile(url, file, limit); });
      // Ten times the limit's window; the peer, when it stops, releases an attempt still held.
      EXPECT_EQ(put.wait_for(std::chrono::seconds(20)), std::future_status::ready) << c.name;
    }
    const UploadResult result = put.get();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(result.message, "Timeout") << c.name;
    EXPECT_EQ(result.code, EAGAIN) << c.name;
  }
}

// A quit ends a PUT at once whatever the peer does (well within the guard's window), with
// no further attempt; one requested before the call sends nothing.
TEST_F(HttpPutTest, AStopShutsTheConnectionAtOnce) {
  struct Case {
    const char* name;
    StallingPeer::Mode mode;
    std::int64_t fileSize;
  };
  const std::vector<Case> cases = {
      {"slow reader", StallingPeer::Mode::kSlowReader, 64LL << 20},
      {"silent", StallingPeer::Mode::kSilent, 1024},
  };
  for (const Case& c : cases) {
    const std::string file = testsupport::WriteFile(testsupport::TestDir() + "stall.zip", "");
    ASSERT_EQ(truncate(file.c_str(), c.fileSize), 0);
    std::stop_source quit;
    std::future<UploadResult> put;
    {
      StallingPeer peer(c.mode);
      testing::internal::CaptureStdout();
      put = std::async(std::launch::async,
                       [url = peer.Url(), &file, token = quit.get_token()] { return HttpPutFile(url, file, {}, token); });
      EXPECT_TRUE(peer.WaitAccepted(std::chrono::seconds(20))) << c.name;
      quit.request_stop();
      // Far below the default guard's 60 s window; the peer, when it stops, releases an attempt still held.
      EXPECT_EQ(put.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.name;
    }
    const UploadResult result = put.get();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(result.message, "cancelled") << c.name;
    EXPECT_EQ(result.code, -1) << c.name;
  }

  std::stop_source quit;
  quit.request_stop();
  const UploadResult result = HttpPutFile(server_.Url("/put"), file_, {}, quit.get_token());
  EXPECT_EQ(result.message, "cancelled");
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(HttpPutTest, NoUserInformationIsPrintedOrLogged) {
  ASSERT_FALSE(InitFileLogger(testsupport::TestDir(), "upload.txt").empty());
  const std::string token = testhttp::MakeUploadToken("bucket-a");
  testhttp::FakeVendor vendor(token);
  server_.Script("/put", Status(201));
  const std::string withUser = "http://user:secret@127.0.0.1:";
  struct Case {
    const char* name;
    std::function<UploadResult()> upload;
    int code;
    std::string shownUrl;
  };
  const std::vector<Case> cases = {
      {"PUT", [&] { return HttpPutFile(withUser + std::to_string(server_.Port()) + "/put?sig=1", file_); }, 201,
       server_.Url("/put")},
      {"PUT without a password", [&] { return HttpPutFile("http://secret@127.0.0.1:" + std::to_string(server_.Port()) + "/put", file_); },
       201, server_.Url("/put")},
      {"vendor", [&] { return QiniuPutFile(withUser + std::to_string(vendor.server().Port()), token, "a.zip", file_); },
       200, vendor.Host()},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const UploadResult result = c.upload();
    const std::string printed = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.code, c.code) << c.name << ": " << result.message;
    const std::string log = testsupport::ReadFile(testsupport::TestDir() + "logs/main/upload.txt");
    EXPECT_EQ(printed.find("secret"), std::string::npos) << c.name << ": " << printed;
    EXPECT_EQ(log.find("secret"), std::string::npos) << c.name << ": " << log;
    EXPECT_NE(log.find(" to " + c.shownUrl + " ret " + std::to_string(c.code)), std::string::npos) << c.name << ": " << log;
  }
}

}  // namespace
