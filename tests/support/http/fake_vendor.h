#pragma once
// A stand-in for the storage vendor's upload host in tests and benchmarks: the multipart
// upload (version 2) on a testhttp::Server of its own, 127.0.0.1 and an ephemeral port.
//
//   POST /buckets/<bucket>/objects/<base64 key>/uploads          -> {"uploadId","expireAt"}
//   PUT  /buckets/<bucket>/objects/<base64 key>/uploads/<id>/<n> -> {"etag","md5"}
//   POST /buckets/<bucket>/objects/<base64 key>/uploads/<id>     -> {"hash","key"}
//
// Each request must carry "Authorization: UpToken <token>" (else 401 {"error":"bad token"}).
// Parts are checked against their Content-MD5 (hex; else 406 "hash not match") and stored;
// the completion checks that the listed parts exist with their etags, ascending, all but the
// last at least 1 MiB, and stores the object. Unknown upload ids answer 612. Failures can be
// scripted per part number. Every request is in server().Requests().
//
//   testhttp::FakeVendor vendor(token);
//   vendor.FailPart(2, {503, 503});
//   QiniuPutFile(vendor.Host(), token, "a.zip", path);
//   EXPECT_EQ(vendor.Objects().at(0).bytes, content);
//
// Callable from any thread; the server's threads run the handlers.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/http/test_http_server.h"

namespace testhttp {

// "<accessKey>:<sign>:<URL-safe Base64 of {"deadline":...,"scope":scope}>".
std::string MakeUploadToken(const std::string& scope, const std::string& accessKey = "test-access-key");

class FakeVendor {
 public:
  struct StoredObject {
    std::string bucket;
    std::string key;
    std::string bytes;         // empty unless parts are kept
    std::int64_t size = 0;
    std::string completion;    // the completion request's body
  };

  // keepParts false: parts are neither checked nor kept, only counted (for benchmarks; the
  // server then keeps only the first 64 KiB of each body).
  explicit FakeVendor(std::string token, Server::Scheme scheme = Server::Scheme::kHttp, bool keepParts = true);

  // "http://127.0.0.1:<port>" (or https).
  std::string Host() const;
  Server& server();

  // The next requests for part `number` (of any upload) answer these statuses, in order,
  // with {"error":"injected <status>"}, before parts are handled again.
  void FailPart(int number, std::vector<int> statuses);
  // Every upload started so far is forgotten (its ids then answer 612).
  void ForgetUploads();

  std::vector<StoredObject> Objects() const;

 private:
  struct Part {
    std::string etag;
    std::string bytes;
    std::int64_t size = 0;
  };
  struct Upload {
    std::string bucket;
    std::string key;
    std::map<int, Part> parts;
  };

  Answer Handle(const Request& request);
  Answer Init(const std::string& bucket, const std::string& key);
  Answer PutPart(const std::string& id, int number, const Request& request);
  Answer Complete(const std::string& id, const Request& request);

  const std::string token_;
  const bool keepParts_;
  mutable std::mutex mutex_;
  std::map<std::string, Upload> uploads_;
  std::map<int, std::vector<int>> partFailures_;
  std::vector<StoredObject> objects_;
  int nextUpload_ = 1;
  std::unique_ptr<Server> server_;  // last: its threads stop before the state above goes
};

}  // namespace testhttp
