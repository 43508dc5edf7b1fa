/*
 * Sends the vendor's three multipart-upload requests over one reused libcurl easy handle. The
 * constructor fixes the object URL ending in "/uploads". InitUpload, UploadPart and CompleteUpload
 * each describe a Request (method, path suffix, content type, MD5, body) and pass it to Send,
 * which repeats SendOnce with growing pauses while the outcome is retryable. SendOnce resets the
 * handle, applies every option again, gathers a capped body and the last reason phrase through
 * callbacks, and turns status and JSON answer into a VendorReply. The stop_token given to SetStop
 * is read by libcurl's progress callback during a transfer and by Send between attempts.
 */
#include "Orvane/upload/vendor_client.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "Orvane/upload/upload_token.h"

namespace upload {
namespace {

constexpr char kAllowedProtocols[] = "http,https";
constexpr auto kRetryPause = std::chrono::milliseconds(300);  // times the attempt number
constexpr std::size_t kAnswerLimit = 64 * 1024;                // answers are small JSON texts

// Filled by both callbacks during one perform; it lives on SendOnce's stack only for that call.
struct Answer {
  std::string body;
  std::string reason;  // of the last status line
};

std::size_t CollectBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* answer = static_cast<Answer*>(user);
  const std::size_t bytes = size * count;
  // Returning the full byte count even when the text is capped keeps the transfer going, since
  // libcurl treats a smaller return as a write error; past 64 KiB the rest is dropped, so a longer
  // answer fails to parse and its body becomes null.
  if (answer->body.size() < kAnswerLimit) answer->body.append(data, std::min(bytes, kAnswerLimit - answer->body.size()));
  return bytes;
}

// "HTTP/1.1 503 Service Unavailable\r\n" -> "Service Unavailable".
std::size_t CollectReason(char* data, std::size_t size, std::size_t count, void* user) {
  const std::string line(data, size * count);
  // Each status line replaces the previous reason, so after an interim answer such as "100
  // Continue" the final status line wins; a status line with one space only leaves the reason
  // empty.
  if (line.rfind("HTTP/", 0) == 0) {
    std::string& reason = static_cast<Answer*>(user)->reason;
    const std::size_t codeStart = line.find(' ');
    const std::size_t reasonStart = codeStart == std::string::npos ? codeStart : line.find(' ', codeStart + 1);
    reason = reasonStart == std::string::npos ? std::string() : line.substr(reasonStart + 1);
    while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) reason.pop_back();
  }
  return size * count;
}

// libcurl's progress callback: non-zero aborts the transfer once the stop is requested.
int AbortWhenStopped(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(stop)->stop_requested() ? 1 : 0;
}

std::string WithScheme(const std::string& host) {
  std::string url = host.find("://") == std::string::npos ? "https://" + host : host;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string EscapeSegment(CURL* handle, const std::string& text) {
  if (!handle) return {};
  // curl_easy_escape keeps only letters, digits and "-._~", so URL-safe Base64 passes unchanged
  // except its '=' padding, which goes out as "%3D".
  char* escaped = curl_easy_escape(handle, text.data(), static_cast<int>(text.size()));
  std::string segment = escaped ? escaped : "";
  curl_free(escaped);
  return segment;
}

}  // namespace

bool IsRetryable(int code) {
  // libcurl codes and HTTP statuses share this int; the libcurl codes listed are all below 100, so
  // they cannot be mistaken for a status.
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case 406:  // the part was damaged on its way
      return true;
    default:
      return code >= 500 && code <= 599 && code != 579;  // 579: stored, only the callback failed
  }
}

VendorClient::VendorClient(const std::string& host, const std::string& bucket, const std::string& key,
                           std::string token)
    : authorization_("Authorization: UpToken " + std::move(token)), handle_(curl_easy_init(), &curl_easy_cleanup) {
  // The object name travels Base64-encoded and then escaped; an empty key uses "~", the protocol's
  // mark for no key.
  const std::string encodedKey = key.empty() ? "~" : UrlSafeBase64Encode(key);
  // Escaping needs the handle, so after a failed curl_easy_init objectUrl_ stays empty and every
  // SendOnce answers CURLE_FAILED_INIT.
  if (handle_) {
    objectUrl_ = WithScheme(host) + "/buckets/" + EscapeSegment(handle_.get(), bucket) + "/objects/" +
                 EscapeSegment(handle_.get(), encodedKey) + "/uploads";
  }
}

VendorClient::~VendorClient() = default;

VendorReply VendorClient::InitUpload() {
  // No path suffix and an empty body: the POST goes to ".../uploads" itself.
  return Send({"POST", "", "", "", nullptr, 0}, nullptr);
}

VendorReply VendorClient::UploadPart(const std::string& uploadId, int partNumber, const char* data, std::size_t size,
                                     const std::string& md5Hex, const FailedAttempt& onFailedAttempt) {
  // The part goes to ".../uploads/<escaped id>/<number>" with its MD5 in Content-MD5.
  return Send({"PUT", "/" + EscapeSegment(handle_.get(), uploadId) + "/" + std::to_string(partNumber), "application/octet-stream", md5Hex, data, size},
              onFailedAttempt);
}

VendorReply VendorClient::CompleteUpload(const std::string& uploadId, const std::string& jsonBody) {
  return Send({"POST", "/" + EscapeSegment(handle_.get(), uploadId), "application/json", "", jsonBody.data(), jsonBody.size()}, nullptr);
}

VendorReply VendorClient::Send(const Request& request, const FailedAttempt& onFailedAttempt) {
  // kRetries of 3 allows four attempts in all, with pauses of 300, 600 and 900 ms; the callback
  // sees every failed attempt, the last one included, and a requested stop ends the loop without a
  // pause.
  for (int attempt = 0;; ++attempt) {
    VendorReply reply = SendOnce(request);
    if (reply.ok()) return reply;
    if (onFailedAttempt) onFailedAttempt(reply);
    if (attempt == kRetries || !IsRetryable(reply.code) || stop_.stop_requested()) return reply;
    std::this_thread::sleep_for(kRetryPause * (attempt + 1));
  }
}

VendorReply VendorClient::SendOnce(const Request& request) {
  CURL* handle = handle_.get();
  if (!handle) return {CURLE_FAILED_INIT, curl_easy_strerror(CURLE_FAILED_INIT), nullptr};
  // A reset keeps the open connection, so the parts of one upload share it.
  curl_easy_reset(handle);
  const std::string url = objectUrl_ + request.path;
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method);
  // CURLOPT_POST makes libcurl send the POSTFIELDS body while CURLOPT_CUSTOMREQUEST puts PUT or
  // POST on the request line; with no data an empty string and size 0 send an empty body.
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.data ? request.data : "");
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.size));
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  // Fewer than 1 byte per second for kStallSeconds ends the request with CURLE_OPERATION_TIMEDOUT,
  // which Send treats as retryable.
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &AbortWhenStopped);
  // AbortWhenStopped reads stop_ through this pointer at each progress tick, so a stop requested
  // on another thread during the transfer is seen; setting NOPROGRESS to 0 is what makes libcurl
  // call it.
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &stop_);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);

  curl_slist* headers = curl_slist_append(nullptr, authorization_.c_str());
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip per part
  // An empty type drops the form type libcurl would add to a POST.
  headers = curl_slist_append(headers, ("Content-Type:" + (request.contentType.empty() ? "" : " " + request.contentType)).c_str());
  if (!request.contentMd5.empty()) headers = curl_slist_append(headers, ("Content-MD5: " + request.contentMd5).c_str());
  // The list is freed when SendOnce returns, on every path from here on.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headerList(headers, &curl_slist_free_all);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headerList.get());

  Answer answer;
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &CollectReason);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &answer);

  const CURLcode result = curl_easy_perform(handle);
  // The header list and answer buffers must not outlive this call in the handle.
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  // No answer: the code is libcurl's, the message its description, and the body stays null.
  if (result != CURLE_OK) return {result, curl_easy_strerror(result), nullptr};

  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  // Parsing without exceptions marks bad JSON as discarded, which is replaced by null so callers
  // only ever see a value or null.
  VendorReply reply{static_cast<int>(status), {}, nlohmann::json::parse(answer.body, nullptr, false)};
  if (reply.body.is_discarded()) reply.body = nullptr;
  // Message order: "OK" for 200, then a string "error" in a JSON object, then the reason phrase,
  // then "HTTP <status>" (e.g. "HTTP 503") when the status line had no phrase.
  if (reply.ok()) {
    reply.message = "OK";
  } else if (reply.body.is_object() && reply.body.contains("error") && reply.body["error"].is_string()) {
    reply.message = reply.body["error"].get<std::string>();
  } else {
    reply.message = answer.reason.empty() ? "HTTP " + std::to_string(status) : answer.reason;
  }
  return reply;
}

}  // namespace upload
