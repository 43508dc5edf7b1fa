#pragma once
// The three requests of the storage vendor's multipart upload (version 2) over libcurl:
//   POST /buckets/<bucket>/objects/<key>/uploads               -> {"uploadId","expireAt"}
//   PUT  /buckets/<bucket>/objects/<key>/uploads/<id>/<number> -> {"etag","md5"}
//        (Content-MD5: the part's MD5 in hex, which the server checks)
//   POST /buckets/<bucket>/objects/<key>/uploads/<id>          -> {"hash","key"}
// <key> is the object name in URL-safe Base64 ("~" for none). Every request carries
// "Authorization: UpToken <token>"; the token is never printed or logged. A request that
// fails with a retryable outcome (no answer, 406, 5xx but 579) is sent again, up to
// kRetries more times, after a short pause.
//
// One client serves one upload on one thread; its connection is kept alive between
// requests. HTTPS peers are verified; only http and https are spoken; redirects are not
// followed (the token must not travel to another host). A requested stop aborts the
// request under way (libcurl's progress callback) and sends no retry.

#include <curl/curl.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>



namespace upload {

// The outcome of one request.
struct VendorReply {
  int code = 0;          // HTTP status; libcurl's error code when no answer came
  std::string message;   // "OK" for 200, else the server's "error" text, else the reason phrase,
                         // else libcurl's description
  nlohmann::json body;   // the answer's JSON value (null when the answer is not JSON)

  bool ok() const { return code == 200; }
};

// True when the same request may succeed when sent again.
bool IsRetryable(int code);

class VendorClient {
 public:
  static constexpr int kRetries = 3;
  static constexpr long kConnectTimeoutSeconds = 30;
  static constexpr long kStallSeconds = 60;  // a request moving no byte for this long fails

  // Called after each failed attempt of a part, before any retry.
  using FailedAttempt = std::function<void(const VendorReply&)>;

  // host: the upload host, "http://name[:port]" or "https://..."; a host given without a
  // scheme is reached over https.
  VendorClient(const std::string& host, const std::string& bucket, const std::string& key,
               std::string token);
  ~VendorClient();
  VendorClient(const VendorClient&) = delete;
  VendorClient& operator=(const VendorClient&) = delete;

  // What aborts the requests (the program's quit): their reply is then libcurl's
  // CURLE_ABORTED_BY_CALLBACK.
  void SetStop(std::stop_token stop) { stop_ = std::move(stop); }

  VendorReply InitUpload();
  VendorReply UploadPart(const std::string& uploadId, int partNumber, const char* data, std::size_t size,
                         const std::string& md5Hex, const FailedAttempt& onFailedAttempt);
  VendorReply CompleteUpload(const std::string& uploadId, const std::string& jsonBody);

 private:
  struct Request {
    const char* method;
    std::string path;
    std::string contentType;
    std::string contentMd5;
    const char* data = nullptr;
    std::size_t size = 0;
  };

  VendorReply Send(const Request& request, const FailedAttempt& onFailedAttempt);
  VendorReply SendOnce(const Request& request);

  std::string objectUrl_;  // host and path up to ".../uploads"
  std::string authorization_;
  std::unique_ptr<CURL, void (*)(CURL*)> handle_;
  std::stop_token stop_;
};

}  // namespace upload
