/*
 * Exercises testhttp::Server over real HTTP requests made with libcurl. It covers scripted answers
 * given in order, responders that build an answer from the recorded request, prefix routes with
 * capped bodies, and HTTPS trusted through the server's own certificate file. Fetch makes one
 * blocking request per call and returns curl's result code, the status and the body. Each test
 * checks these values and then reads back what the server recorded.
 */
#include "tests/support/http/test_http_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// code is curl's transfer result and status the HTTP code curl reports. Both are kept so a test
// can tell a failed connection from an error answer.
struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

// Empty body, header or caFile means the option is not set at all.
struct FetchOptions {
  std::string method = "GET";
  std::string body;
  std::string header;
  std::string caFile;
};

// libcurl write callback. Returning size * count tells curl every byte was taken; any other count
// makes curl abort the transfer with a write error.
std::size_t Collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

Fetched Fetch(const std::string& url, const FetchOptions& options = {}) {
  Fetched result;
  CURL* handle = curl_easy_init();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &result.body);
  // The verb is sent exactly as given, so a request that carries a body still goes out as PUT
  // rather than POST.
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, options.method.c_str());
  if (!options.body.empty()) {
    // The explicit size keeps the whole body, including any zero bytes, instead of curl measuring
    // it with strlen.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(options.body.size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, options.body.c_str());
  }
  // At most one extra header. A null list adds none.
  curl_slist* headers = options.header.empty() ? nullptr : curl_slist_append(nullptr, options.header.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  if (!options.caFile.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, options.caFile.c_str());
  // Bounds the wait at 20 seconds if the server never answers.
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, 20L);
  result.code = curl_easy_perform(handle);
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &result.status);
  // Freed only after perform, because curl reads the list during the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(handle);
  return result;
}

TEST(TestHttpServerTest, AnswersInScriptOrderThenRepeatsTheLastAnswer) {
  testhttp::Server server;
  server.Script("/file", std::vector<testhttp::Answer>{testhttp::Status(503, "busy"), testhttp::Ok("one")});

  // The first scripted answer, 503, is used once.
  EXPECT_EQ(Fetch(server.Url("/file")).status, 503);
  for (int i = 0; i < 2; ++i) {
    // The query string differs on each call, yet the request still matches "/file", so matching
    // ignores the query.
    const Fetched fetched = Fetch(server.Url("/file?attempt=" + std::to_string(i)));
    EXPECT_EQ(fetched.status, 200);
    EXPECT_EQ(fetched.body, "one");
  }
  const Fetched unscripted = Fetch(server.Url("/other"));
  EXPECT_EQ(unscripted.status, 404);
  EXPECT_EQ(unscripted.body, "");
  // Three requests: the 503 and the two repeated 200 answers.
  EXPECT_EQ(server.Requests("/file").size(), 3u);
}

TEST(TestHttpServerTest, RecordsRequestsAndLetsAResponderAnswerFromThem) {
  testhttp::Server server;
  server.Script("/upload", [](const testhttp::Request& request) {
    return testhttp::Status(201, request.method + ":" + std::to_string(request.body.size()));
  });

  FetchOptions put;
  put.method = "PUT";
  put.body = "0123456789";
  put.header = "X-Token: abc";
  // The responder sees method "PUT" and a 10-byte body, so it answers "PUT:10".
  const Fetched fetched = Fetch(server.Url("/upload?part=2"), put);
  EXPECT_EQ(fetched.status, 201);
  EXPECT_EQ(fetched.body, "PUT:10");

  const auto requests = server.Requests("/upload");
  ASSERT_EQ(requests.size(), 1u);
  // target keeps the query, and Header matches "X-Token" under its lower-case name.
  EXPECT_EQ(requests[0].target, "/upload?part=2");
  EXPECT_EQ(requests[0].body, "0123456789");
  EXPECT_EQ(requests[0].Header("x-token"), "abc");
}

TEST(TestHttpServerTest, PrefixRespondersAndBodiesCountedWithoutBeingKept) {
  testhttp::Server server;
  server.Script("/tree/exact", testhttp::Ok("exact"));
  server.ScriptPrefix("/tree/", [](const testhttp::Request& request) {
    return testhttp::Ok(request.path + ":" + request.body + ":" + std::to_string(request.bodySize));
  });
  // Bodies are cut to 4 kept bytes while bodySize still counts all of them.
  server.KeepBodiesUpTo(4);

  FetchOptions put;
  put.method = "PUT";
  put.body = "0123456789";
  // Trace: path "/tree/a/b", kept body "0123" and bodySize 10.
  EXPECT_EQ(Fetch(server.Url("/tree/a/b"), put).body, "/tree/a/b:0123:10");
  // The exact script wins over the "/tree/" prefix.
  EXPECT_EQ(Fetch(server.Url("/tree/exact"), put).body, "exact");
  EXPECT_EQ(Fetch(server.Url("/other"), put).status, 404);
  EXPECT_EQ(server.Requests("/tree/a/b").at(0).body, "0123");
}

TEST(TestHttpServerTest, HttpsIsTrustedOnlyThroughItsCertificateFile) {
  testhttp::Server server(testhttp::Server::Scheme::kHttps);
  server.Script("/secure", testhttp::Ok("sealed"));
  ASSERT_FALSE(server.CertificateFile().empty());

  FetchOptions trusting;
  trusting.caFile = server.CertificateFile();
  const Fetched trusted = Fetch(server.Url("/secure"), trusting);
  EXPECT_EQ(trusted.code, CURLE_OK);
  EXPECT_EQ(trusted.body, "sealed");

  // Without the certificate file curl's default trust store rejects the server.
  EXPECT_EQ(Fetch(server.Url("/secure")).code, CURLE_PEER_FAILED_VERIFICATION);
}

}  // namespace
