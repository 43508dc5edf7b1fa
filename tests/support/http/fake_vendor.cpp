/*
 * Runs a fake multipart-upload endpoint on its own test Server and routes every request under
 * "/buckets/" through Handle. Handle checks the token, splits the path and takes the mutex, then
 * dispatches to Init, PutPart or Complete, which all expect that lock to be held. Init creates an
 * upload, PutPart stores parts into it by number, and Complete joins the listed parts into a
 * StoredObject and erases the upload. Queued part failures from FailPart are consumed before any
 * other part check is made.
 */
#include "tests/support/http/fake_vendor.h"

#include <Poco/Base64Decoder.h>
#include <Poco/Base64Encoder.h>
#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>
#include <Poco/StreamCopier.h>
#include <Poco/StringTokenizer.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <sstream>

namespace testhttp {
namespace {

// Every listed part except the last must reach this size, counted by bodySize, so it applies even
// when the bytes are not kept.
constexpr std::int64_t kMinPartSize = 1 << 20;
constexpr int kNoSuchUpload = 612;
// Completion bodies must fit within this limit, because Complete parses request.body as it was
// kept.
constexpr std::size_t kUncheckedBodyLimit = 64 * 1024;

Answer JsonAnswer(int status, const nlohmann::json& body) {
  Answer answer = Status(status, body.dump());
  answer.headers.emplace_back("Content-Type", "application/json");
  return answer;
}

Answer Error(int status, const std::string& text) { return JsonAnswer(status, {{"error", text}}); }

std::string UrlSafeBase64(const std::string& bytes) {
  std::ostringstream out;
  Poco::Base64Encoder encoder(out, Poco::BASE64_URL_ENCODING);
  // A line length of zero stops the encoder from inserting line breaks, so the token stays on one
  // line.
  encoder.rdbuf()->setLineLength(0);
  encoder << bytes;
  // close() flushes the last partial group and its padding; reading out.str() before this would
  // lose the tail.
  encoder.close();
  return out.str();
}

std::string FromUrlSafeBase64(const std::string& text) {
  std::istringstream in(text);
  Poco::Base64Decoder decoder(in, Poco::BASE64_URL_ENCODING);
  std::string bytes;
  Poco::StreamCopier::copyToString(decoder, bytes);
  return bytes;
}

std::string Md5Hex(const std::string& bytes) {
  Poco::MD5Engine engine;
  engine.update(bytes);
  return Poco::DigestEngine::digestToHex(engine.digest());
}

}  // namespace

std::string MakeUploadToken(const std::string& scope, const std::string& accessKey) {
  // The deadline is one hour ahead; FakeVendor never parses the token, since Handle compares the
  // whole string.
  const nlohmann::json policy = {{"scope", scope}, {"deadline", std::time(nullptr) + 3600}};
  return accessKey + ":" + UrlSafeBase64("signature-of-" + scope) + ":" + UrlSafeBase64(policy.dump());
}

FakeVendor::FakeVendor(std::string token, Server::Scheme scheme, bool keepParts)
    : token_(std::move(token)), keepParts_(keepParts), server_(std::make_unique<Server>(scheme)) {
  // Completion bodies stay whole; of the parts only their first bytes are kept.
  if (!keepParts_) server_->KeepBodiesUpTo(kUncheckedBodyLimit);
  server_->ScriptPrefix("/buckets/", [this](const Request& request) { return Handle(request); });
}

std::string FakeVendor::Host() const { return server_->BaseUrl(); }

Server& FakeVendor::server() { return *server_; }

void FakeVendor::FailPart(int number, std::vector<int> statuses) {
  std::lock_guard lock(mutex_);
  // Calling this again for the same number appends to the queue that is already waiting.
  auto& queued = partFailures_[number];
  queued.insert(queued.end(), statuses.begin(), statuses.end());
}

void FakeVendor::ForgetUploads() {
  std::lock_guard lock(mutex_);
  // Queued failures, stored objects and nextUpload_ are kept, so uploads started later never reuse
  // an old id.
  uploads_.clear();
}

std::vector<FakeVendor::StoredObject> FakeVendor::Objects() const {
  std::lock_guard lock(mutex_);
  return objects_;
}

Answer FakeVendor::Handle(const Request& request) {
  // The token is checked before the path, so a bad token gets 401 even for paths that do not
  // exist.
  if (request.Header("Authorization") != "UpToken " + token_) return Error(401, "bad token");
  // /buckets/<bucket>/objects/<key>/uploads[/<id>[/<number>]]
  Poco::StringTokenizer segments(request.path, "/", Poco::StringTokenizer::TOK_IGNORE_EMPTY);
  // Example: "/buckets/b/objects/a2V5/uploads/upload-1/3" splits into 7 segments. Five segments
  // means Init, six means Complete and seven means PutPart.
  if (segments.count() < 5 || segments[0] != "buckets" || segments[2] != "objects" || segments[4] != "uploads" ||
      segments.count() > 7) {
    return Error(404, "no such entry");
  }
  // The segment "~" gives an empty key; any other segment is decoded as URL-safe Base64.
  const std::string key = segments[3] == "~" ? std::string() : FromUrlSafeBase64(segments[3]);
  // The lock is held for the rest of the request, so Init, PutPart and Complete change the maps
  // without locking again.
  std::lock_guard lock(mutex_);
  if (segments.count() == 5 && request.method == "POST") return Init(segments[1], key);
  if (segments.count() == 7 && request.method == "PUT") {
    int number = 0;
    try {
      // A part number that does not parse stays 0, which PutPart rejects with 400 unless failures
      // are queued for 0.
      number = std::stoi(segments[6]);
    } catch (const std::exception&) {
    }
    return PutPart(segments[5], number, request);
  }
  if (segments.count() == 6 && request.method == "POST") return Complete(segments[5], request);
  // Other combinations end here, for example GET on any path or PUT with six segments.
  return Error(405, "method not allowed");
}

Answer FakeVendor::Init(const std::string& bucket, const std::string& key) {
  // Ids run "upload-1", "upload-2" and so on; expireAt is seven days ahead.
  const std::string id = "upload-" + std::to_string(nextUpload_++);
  uploads_[id] = Upload{bucket, key, {}};
  return JsonAnswer(200, {{"uploadId", id}, {"expireAt", std::time(nullptr) + 7 * 24 * 3600}});
}

Answer FakeVendor::PutPart(const std::string& id, int number, const Request& request) {
  // Injected failures are checked first, so they hit any upload, including unknown ids, and each
  // request takes one status off the queue.
  auto failures = partFailures_.find(number);
  if (failures != partFailures_.end() && !failures->second.empty()) {
    const int status = failures->second.front();
    failures->second.erase(failures->second.begin());
    return Error(status, "injected " + std::to_string(status));
  }
  auto upload = uploads_.find(id);
  if (upload == uploads_.end()) return Error(kNoSuchUpload, "no such uploadId");
  // Part numbers are accepted from 1 to 10000.
  if (number < 1 || number > 10000) return Error(400, "partNum should be set from 1 to 10000");
  Part part;
  part.size = request.bodySize;
  std::string md5;
  if (keepParts_) {
    md5 = Md5Hex(request.body);
    // The comparison is exact: it needs the lowercase hex digest from digestToHex, not a Base64
    // digest.
    if (request.Header("Content-MD5") != md5) return Error(406, "hash not match");
    part.bytes = request.body;
  }
  // When parts are not kept, md5 is empty and the etag ends in "-". Uploading the same number
  // again replaces the part, and its etag depends only on id, number and content.
  part.etag = "etag-" + id + "-" + std::to_string(number) + "-" + md5;
  upload->second.parts[number] = part;
  return JsonAnswer(200, {{"etag", part.etag}, {"md5", md5}});
}

Answer FakeVendor::Complete(const std::string& id, const Request& request) {
  auto upload = uploads_.find(id);
  if (upload == uploads_.end()) return Error(kNoSuchUpload, "no such uploadId");
  // With exceptions off, parse returns a discarded value for malformed JSON; is_object() is then
  // false and the answer is 400.
  const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("parts") || !body["parts"].is_array() || body["parts"].empty()) {
    return Error(400, "invalid parts");
  }
  StoredObject object{upload->second.bucket, upload->second.key, {}, 0, request.body};
  const nlohmann::json& parts = body["parts"];
  // Starting previous at 0 and comparing with <= makes the numbers strictly ascending. For
  // example, [1,3] passes if both parts exist, while [2,1] or [2,2] fail at the second entry.
  int previous = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const nlohmann::json& listed = parts[i];
    // value() with a null default turns a missing key into null, which fails the type checks.
    if (!listed.is_object() || !listed.value("partNumber", nlohmann::json()).is_number_integer() ||
        !listed.value("etag", nlohmann::json()).is_string()) {
      return Error(400, "invalid parts");
    }
    const int number = listed["partNumber"].get<int>();
    const auto part = upload->second.parts.find(number);
    if (number <= previous || part == upload->second.parts.end() || part->second.etag != listed["etag"]) {
      return Error(400, "invalid part " + std::to_string(number));
    }
    if (i + 1 < parts.size() && part->second.size < kMinPartSize) return Error(400, "part too small");
    previous = number;
    object.bytes += part->second.bytes;
    object.size += part->second.size;
  }
  objects_.push_back(object);
  // The object is stored and the upload erased only when every listed part passed. Any earlier 400
  // leaves the upload open for another try, while a completed id then answers 612.
  uploads_.erase(upload);
  // hash is the MD5 of the joined bytes when parts are kept; otherwise it is an empty string.
  return JsonAnswer(200, {{"hash", keepParts_ ? Md5Hex(object.bytes) : ""}, {"key", object.key}});
}

}  // namespace testhttp
