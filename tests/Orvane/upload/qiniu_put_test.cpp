/*
 * Tests QiniuPutFile, which uploads a local file in parts: a POST opens an upload, one PUT per 4
 * MiB slice sends the bytes with their MD5, and a last POST lists the parts' etags to complete it.
 * The fixture writes a 9 MiB random file and a FakeVendor built from the fixture's token, and the
 * tests check the requests its server recorded and the objects it stored. Other tests use a bare
 * testhttp::Server whose answers trickle slowly, so a stop token can be seen aborting the request
 * under way. After each upload, whether it succeeded, failed or was stopped, the recorder folder
 * must hold no files. One test first seeds stale and half-written records there to check that the
 * upload removes them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <vector>

#include "Orvane/upload/uploads.h"
#include "common/misctools/misctools.h"
#include "tests/support/http/fake_vendor.h"
#include "tests/support/http/test_http_server.h"
#include "tests/support/test_env.h"

namespace {

// One mebibyte, 1048576 bytes; the 9 MiB file is 9437184 bytes, which is the total the progress
// lines print.
constexpr std::size_t kMiB = 1 << 20;

using testsupport::RandomBytes;

// The folder in which the upload keeps its resume records. The tests only count its files or seed
// files in it.
std::string RecorderFolder() { return testsupport::TestDir() + "cache/LumoraAiDev/Temp/upload_recorder/"; }

// Counts regular files only. The error code is swallowed, so a folder that does not exist yet ends
// the loop at once and counts as zero records.
std::size_t RecordCount() {
  std::error_code ignored;
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(RecorderFolder(), ignored)) count += entry.is_regular_file();
  return count;
}

// Keeps only the part uploads (the PUTs), in the order they arrived. This drops the opening and
// completing POSTs.
std::vector<testhttp::Request> Parts(const std::vector<testhttp::Request>& requests) {
  std::vector<testhttp::Request> parts;
  for (const auto& request : requests) {
    if (request.method == "PUT") parts.push_back(request);
  }
  return parts;
}

// The last path segment: ".../uploads/upload-1/2" gives "2".
std::string PartNumberOf(const testhttp::Request& request) {
  return request.path.substr(request.path.rfind('/') + 1);
}

// The members are initialised in declaration order. content_ must come before file_, which writes
// it, and token_ must come before vendor_, which is built from it; reordering the fields would
// break the fixture.
class QiniuPutTest : public ::testing::Test {
 protected:
  // Uploads to the vendor's host under the fixed key "pkg/a.zip", with no stop token.
  UploadResult Upload(const std::string& token) {
    return QiniuPutFile(vendor_.Host(), token, "pkg/a.zip", file_);
  }

  // The scope names bucket and key. The vendor's server expects this token: a token built for
  // bucket-a with other credentials gets 401.
  const std::string token_ = testhttp::MakeUploadToken("bucket-a:pkg/a.zip");
  // 9 MiB splits into two full 4 MiB parts and a last part of 1 MiB.
  const std::string content_ = RandomBytes(9 * kMiB, 7);
  const std::string file_ = testsupport::WriteFile(testsupport::TestDir() + "a.zip", content_);
  testhttp::FakeVendor vendor_{token_};
};

// Stdout carries the progress lines and stderr carries one notice per confirmed part; both are
// captured so they can be compared exactly.
TEST_F(QiniuPutTest, SendsThreePartsWithTheirDigestsThenCompletes) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const UploadResult result = Upload(token_);
  const std::string printed = testing::internal::GetCapturedStdout();
  const std::string errors = testing::internal::GetCapturedStderr();

  EXPECT_EQ(result.code, 200);
  EXPECT_EQ(result.message, "OK");
  const auto requests = vendor_.server().Requests();
  // Five requests: one opening POST, three part PUTs and one completing POST.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/buckets/bucket-a/objects/cGtnL2Euemlw/uploads");
  // The slices start at 0, 4 MiB and 8 MiB; the last one is 9 − 8 = 1 MiB long.
  const std::vector<std::size_t> sizes = {4 * kMiB, 4 * kMiB, 1 * kMiB};
  nlohmann::json expectedParts = nlohmann::json::array();
  std::string expectedErrors;
  for (std::size_t i = 0; i < 3; ++i) {
    const testhttp::Request& part = requests[i + 1];
    // For i = 2 this is substr(8388608, 1048576), the file's final mebibyte.
    const std::string slice = content_.substr(i * 4 * kMiB, sizes[i]);
    EXPECT_EQ(part.method, "PUT");
    EXPECT_EQ(part.path, "/buckets/bucket-a/objects/cGtnL2Euemlw/uploads/upload-1/" + std::to_string(i + 1));
    // The digest goes in Content-MD5 as the hex string that GetMd5Hex gives.
    EXPECT_EQ(part.Header("Content-MD5"), GetMd5Hex(slice));
    EXPECT_EQ(part.Header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(part.body.size(), sizes[i]);
    EXPECT_TRUE(part.body == slice) << "part " << i + 1;
    // The vendor's etag joins the upload id, the part number and the slice's MD5. The completion
    // must echo each etag with its partNumber, in part order.
    expectedParts.push_back({{"etag", "etag-upload-1-" + std::to_string(i + 1) + "-" + GetMd5Hex(slice)},
                             {"partNumber", i + 1}});
    // One stderr notice per part, each ending in a space. It carries the MD5 that the host
    // reported back.
    expectedErrors += "testNotify partNum:" + std::to_string(i + 1) + ",remote md5:" + GetMd5Hex(slice) + " ";
  }
  // The completion is compared as an exact dump() string, so key order, spacing and the two fixed
  // metadata pairs must all match.
  const nlohmann::json expectedCompletion = {{"metadata", {{"metakey1", "metaval1"}, {"metakey2", "metaval2"}}},
                                             {"parts", expectedParts}};
  EXPECT_EQ(requests[4].method, "POST");
  EXPECT_EQ(requests[4].path, "/buckets/bucket-a/objects/cGtnL2Euemlw/uploads/upload-1");
  EXPECT_EQ(requests[4].body, expectedCompletion.dump());
  // Every request, including the opening and completing POSTs, carries "UpToken " followed by the
  // token.
  for (const auto& request : requests) EXPECT_EQ(request.Header("Authorization"), "UpToken " + token_);

  const auto objects = vendor_.Objects();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].bucket, "bucket-a");
  EXPECT_EQ(objects[0].key, "pkg/a.zip");
  EXPECT_TRUE(objects[0].bytes == content_);

  // One line per confirmed part with the running byte count: 4194304, then 8388608, then 9437184,
  // each ended by "\r\n".
  EXPECT_EQ(printed,
            "uploading progress: 4194304 / 9437184\r\n"
            "uploading progress: 8388608 / 9437184\r\n"
            "uploading progress: 9437184 / 9437184\r\n");
  // Stderr must hold the three notices and nothing else.
  EXPECT_EQ(errors, expectedErrors);
  // A finished upload removes its record.
  EXPECT_EQ(RecordCount(), 0u);
}

TEST_F(QiniuPutTest, RetriesAPartThatFailsTwice) {
  // Part 2's first two attempts answer 503, so the third attempt must succeed for the upload to
  // end with 200.
  vendor_.FailPart(2, {503, 503});
  testing::internal::CaptureStderr();
  const UploadResult result = Upload(token_);
  const std::string errors = testing::internal::GetCapturedStderr();

  EXPECT_EQ(result.code, 200);
  std::vector<std::string> numbers;
  for (const auto& part : Parts(vendor_.server().Requests())) numbers.push_back(PartNumberOf(part));
  // Part 2 is sent three times and part 3 only afterwards: a part is retried in place before the
  // next one goes out.
  EXPECT_EQ(numbers, (std::vector<std::string>{"1", "2", "2", "2", "3"}));
  // One notice per failed attempt, giving the part number, the status and the body the server
  // sent.
  EXPECT_NE(errors.find("testNotifyErr partNum:2,503 injected 503 testNotifyErr partNum:2,503 injected 503 "),
            std::string::npos)
      << errors;
  ASSERT_EQ(vendor_.Objects().size(), 1u);
  EXPECT_TRUE(vendor_.Objects()[0].bytes == content_);
}

TEST_F(QiniuPutTest, AnUnauthorizedUploadIsNotRetried) {
  // This token is built for bucket-a but with other credentials.
  const UploadResult result = Upload(testhttp::MakeUploadToken("bucket-a", "someone-else"));
  EXPECT_EQ(result.code, 401);
  EXPECT_EQ(result.message, "bad token");
  // The opening POST got 401 and nothing followed it: a 401 is not retried, and no parts are sent.
  EXPECT_EQ(vendor_.server().Requests().size(), 1u);
}

// A quit aborts the request under way, however slowly the host answers, and sends no
// retry or further request.
TEST_F(QiniuPutTest, AStopAbortsTheRequestUnderWayWithoutRetry) {
  // Every request under /buckets/ gets an answer that trickles in over 120 seconds, so the opening
  // POST is still running when the stop comes.
  testhttp::Server slow;
  slow.ScriptPrefix("/buckets/", [](const testhttp::Request&) {
    return testhttp::Trickle(R"({"uploadId":"slow-upload-id","expireAt":1})", std::chrono::seconds(120));
  });
  std::stop_source quit;
  // The lambda captures by reference. This works because the future is waited on before slow and
  // quit go out of scope.
  std::future<UploadResult> upload = std::async(std::launch::async, [&] {
    return QiniuPutFile(slow.BaseUrl(), token_, "pkg/a.zip", file_, quit.get_token());
  });
  // Stop only once the opening POST has reached the server, so that the stop interrupts a request
  // in flight rather than preventing the first one.
  ASSERT_TRUE(testsupport::WaitFor([&] { return !slow.Requests().empty(); }, std::chrono::seconds(20)));
  quit.request_stop();
  // Far below the answer's two minutes and libcurl's 60 s stall limit.
  ASSERT_EQ(upload.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const UploadResult result = upload.get();
  EXPECT_EQ(result.code, 42);  // CURLE_ABORTED_BY_CALLBACK
  // The one request is the opening POST: nothing was retried or sent after the abort.
  EXPECT_EQ(slow.Requests().size(), 1u);
  EXPECT_EQ(RecordCount(), 0u);
}

// A quit while the parts go out ends the run at the part under way; the record saved behind
// the parts confirmed so far is gone when the upload returns.
TEST_F(QiniuPutTest, AStopWhileThePartsGoOutLeavesNoRecord) {
  testhttp::Server host;
  // The opening POST and part 1 are answered at once; every later part trickles, so the run stalls
  // inside part 2.
  host.ScriptPrefix("/buckets/", [](const testhttp::Request& request) {
    if (request.method == "POST") return testhttp::Ok(R"({"uploadId":"upload-1","expireAt":4102444800})");
    const std::string number = request.path.substr(request.path.rfind('/') + 1);
    const std::string answer = R"({"etag":"etag-)" + number + R"(","md5":""})";
    return number == "1" ? testhttp::Ok(answer) : testhttp::Trickle(answer, std::chrono::seconds(120));
  });
  std::stop_source quit;
  std::future<UploadResult> upload = std::async(std::launch::async, [&] {
    // The part notices are captured and thrown away so they stay out of the test output.
    testing::internal::CaptureStderr();
    const UploadResult result = QiniuPutFile(host.BaseUrl(), token_, "pkg/a.zip", file_, quit.get_token());
    testing::internal::GetCapturedStderr();
    return result;
  });
  // Two PUTs means part 1 is confirmed and part 2 is in flight, so the stop lands after a record
  // exists.
  ASSERT_TRUE(testsupport::WaitFor([&] { return Parts(host.Requests()).size() == 2; }, std::chrono::seconds(20)));
  quit.request_stop();
  ASSERT_EQ(upload.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(upload.get().code, 42);  // CURLE_ABORTED_BY_CALLBACK
  // Part 3 was never sent.
  EXPECT_EQ(Parts(host.Requests()).size(), 2u);
  EXPECT_EQ(RecordCount(), 0u);
}

TEST_F(QiniuPutTest, RefusesBadInputWithoutARequest) {
  struct Case {
    const char* name;
    std::string domain;
    std::string token;
    std::string path;
    UploadResult result;
  };
  const std::string host = vendor_.Host();
  const std::string policy = "eyJzY29wZSI6ImJ1Y2tldC1hIn0=";  // {"scope":"bucket-a"}
  // Every malformed token gets the same message and the code 400.
  const UploadResult badToken{"invalid upload token", 400};
  // The token cases cover: the wrong number of colon-separated fields, an empty sign, a policy
  // that is not Base64, one that is not JSON, one with no scope, one with an empty bucket, and a
  // CR LF inside the token. An empty host gets 400, while a missing file or a folder gets −1.
  const std::vector<Case> cases = {
      {"empty token", host, "", file_, badToken},
      {"one part", host, "access", file_, badToken},
      {"two parts", host, "access:" + policy, file_, badToken},
      {"empty sign", host, "access::" + policy, file_, badToken},
      {"four parts", host, "access:sign:" + policy + ":x", file_, badToken},
      {"policy not Base64", host, "access:sign:{\"scope\"}", file_, badToken},
      {"policy not JSON", host, "access:sign:bm90IGpzb24=", file_, badToken},
      {"no scope", host, "access:sign:eyJkZWFkbGluZSI6MX0=", file_, badToken},
      {"empty bucket", host, "access:sign:eyJzY29wZSI6IjprZXkifQ==", file_, badToken},
      {"line break", host, "access\r\nX-Other: 1:sign:" + policy, file_, badToken},
      {"no host", "", token_, file_, {"no upload host", 400}},
      {"missing file", host, token_, testsupport::TestDir() + "missing.zip", {"file not found", -1}},
      {"folder", host, token_, testsupport::TestDir(), {"file not found", -1}},
  };
  for (const Case& c : cases) {
    const UploadResult result = QiniuPutFile(c.domain, c.token, "pkg/a.zip", c.path);
    EXPECT_EQ(result.code, c.result.code) << c.name;
    EXPECT_EQ(result.message, c.result.message) << c.name;
  }
  EXPECT_TRUE(vendor_.server().Requests().empty());
}

// A stored upload leaves no record either (SendsThreePartsWithTheirDigestsThenCompletes).
TEST_F(QiniuPutTest, AFailedUploadLeavesNoRecordAndTheNextStartsAfresh) {
  struct Case {
    const char* name;
    std::function<void()> before;
    int code;
  };
  // Four 503s outlast the retries and end the upload with 503. A 400 on part 3 ends it at once
  // with 400.
  const std::vector<Case> cases = {
      {"a part fails every attempt", [&] { vendor_.FailPart(2, {503, 503, 503, 503}); }, 503},
      {"a part is refused", [&] { vendor_.FailPart(3, {400}); }, 400},
  };
  for (const Case& c : cases) {
    c.before();
    // The request count before the failing run, so that the retry's requests can be found at the
    // end of the list.
    const std::size_t before = vendor_.server().Requests().size();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(Upload(token_).code, c.code) << c.name;
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(RecordCount(), 0u) << c.name;

    // The next upload of the same file sends every part again under a new upload.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(Upload(token_).code, 200) << c.name;
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(RecordCount(), 0u) << c.name;
    const auto all = vendor_.server().Requests();
    // More than five new requests means the failed run sent at least one, and the last five belong
    // to the second run.
    ASSERT_GT(all.size(), before + 5) << c.name;
    // The second run's requests: the opening POST, three PUTs and the completing POST.
    const std::vector<testhttp::Request> next(all.end() - 5, all.end());
    EXPECT_EQ(next[0].method, "POST") << c.name;
    std::vector<std::string> numbers;
    for (const auto& part : Parts(next)) numbers.push_back(PartNumberOf(part));
    // All three parts are sent again: nothing from the failed run is reused.
    EXPECT_EQ(numbers, (std::vector<std::string>{"1", "2", "3"})) << c.name;
    EXPECT_TRUE(vendor_.Objects().back().bytes == content_) << c.name;
  }
}

TEST_F(QiniuPutTest, AResumeStartsAgainWhenTheServerOrTheFileMovedOn) {
  struct Case {
    const char* name;
    std::function<void()> between;
    std::string content;
  };
  // A different 9 MiB content, used as the rewritten file.
  const std::string changed = RandomBytes(9 * kMiB, 8);
  const std::vector<Case> cases = {
      {"upload forgotten by the server", [&] { vendor_.ForgetUploads(); }, content_},
      {"file rewritten", [&] { testsupport::WriteFile(file_, changed); }, changed},
  };
  for (const Case& c : cases) {
    // Each case starts from the original content, because the second case overwrites the file.
    testsupport::WriteFile(file_, content_);
    // Four 503s on part 2 make the first run fail with 503, after part 1 has been confirmed.
    vendor_.FailPart(2, {503, 503, 503, 503});
    testing::internal::CaptureStderr();
    EXPECT_EQ(Upload(token_).code, 503) << c.name;
    testing::internal::GetCapturedStderr();
    c.between();
    // The second run must add exactly one object, and that object must hold the file's current
    // bytes.
    const std::size_t objects = vendor_.Objects().size();

    testing::internal::CaptureStdout();
    EXPECT_EQ(Upload(token_).code, 200) << c.name;
    testing::internal::GetCapturedStdout();
    const auto stored = vendor_.Objects();
    ASSERT_EQ(stored.size(), objects + 1) << c.name;
    EXPECT_TRUE(stored.back().bytes == c.content) << c.name;
    EXPECT_EQ(RecordCount(), 0u) << c.name;
  }
}

TEST_F(QiniuPutTest, RecordsOlderThanAWeekAreRemoved) {
  // Creates the recorder folder and its parent, each with permissions set to owner-only access,
  // before files are seeded into it.
  for (const std::string& folder : {RecorderFolder() + "../", RecorderFolder()}) {
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  }
  const std::string stale = testsupport::WriteFile(RecorderFolder() + "stale.json", "{}");
  const std::string recent = testsupport::WriteFile(RecorderFolder() + "recent.json", "{}");
  std::filesystem::last_write_time(stale, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 8));
  std::filesystem::last_write_time(recent, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 6));
  // Half-written saves of a killed process: gone after a minute; one being written is kept.
  const std::string killedSave = testsupport::WriteFile(RecorderFolder() + "killed.json.Ab12Cd", "{\"tar");
  const std::string runningSave = testsupport::WriteFile(RecorderFolder() + "running.json.Ef34Gh", "{\"tar");
  // Two minutes old, past the one-minute limit for half-written saves. runningSave keeps its fresh
  // time and must survive.
  std::filesystem::last_write_time(killedSave, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(2));

  testing::internal::CaptureStdout();
  // The cleanup runs as part of an ordinary successful upload.
  EXPECT_EQ(Upload(token_).code, 200);
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(recent));
  EXPECT_FALSE(std::filesystem::exists(killedSave));
  EXPECT_TRUE(std::filesystem::exists(runningSave));
}

TEST_F(QiniuPutTest, HttpsHostsAreVerified) {
  testhttp::FakeVendor secure(token_, testhttp::Server::Scheme::kHttps);
  // The upload ends with the client's verification error before any request is recorded by the
  // HTTPS server.
  const UploadResult result = QiniuPutFile(secure.Host(), token_, "pkg/a.zip", file_);
  EXPECT_EQ(result.code, 60);  // CURLE_PEER_FAILED_VERIFICATION
  EXPECT_TRUE(secure.server().Requests().empty());
}

}  // namespace
