#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "Orvane/upload/uploads.h"
#include "tests/support/http/test_http_server.h"
#include "tests/support/test_env.h"

namespace {

using testhttp::Status;

// A loopback port that nothing listens on: bound once, then released.
int UnusedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

long PeakResidentKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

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

}  // namespace
