#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/URI.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <vector>

#include "Orvane/upload/local_file.h"
#include "Orvane/upload/low_speed_guard.h"
#include "Orvane/upload/uploads.h"
#include "services/eWebRequest/http_text.h"
#include "common/logging/logging.h"

namespace {

constexpr int kMaxRetries = 3;
// Large blocks let the server read the body in large pieces too: with 8 KiB sends a server
// that reads as data arrives makes one read call per 8 KiB.
constexpr std::size_t kBlockSize = 512 * 1024;
constexpr int kNoCode = -1;

// The URL's request target as written: everything after the authority up to a fragment
// ("/" when empty), with only its spaces percent-encoded, since a space would end the
// target within the request line. Poco::URI would decode and re-encode it (%2F becomes "/").
std::string RawRequestTarget(const std::string& url) {
  const std::size_t schemeEnd = url.find("://");
  const std::size_t authorityStart = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
  const std::size_t targetStart = std::min(url.find_first_of("/?#", authorityStart), url.size());
  std::string target = url.substr(targetStart, url.find('#', targetStart) - targetStart);
  if (target.empty() || target.front() == '?') target.insert(0, "/");
  std::string encoded;
  for (const char c : target) {
    if (c == ' ') {
      encoded += "%20";
    } else {
      encoded += c;
    }
  }
  return encoded;
}

// The URL parsed. One that holds a control character is malformed: a line break in the
// request line or the Host header would let the URL add header lines of its own.
Poco::URI ParseUrl(const std::string& url) {
  if (std::any_of(url.begin(), url.end(), webrequest::IsControlCharacter)) {
    throw Poco::SyntaxException("control character in URL");
  }
  return Poco::URI(url);
}

// What may be printed of a request target: the query can hold a signature.
std::string WithoutQuery(const std::string& text) { return text.substr(0, text.find_first_of("?#")); }

// What an attempt ended by the low-speed guard reports: the result of POCO's own receive
// time-out.
UploadResult TimedOut() {
  const Poco::TimeoutException timeout(EAGAIN);
  return {timeout.displayText(), timeout.code()};
}

// What a transfer ended by its stop token reports.
UploadResult Cancelled() { return {"cancelled", kNoCode}; }

// POCO's TLS set-up lives while an https upload runs.
class SslInUse {
 public:
  SslInUse() { Poco::Net::initializeSSL(); }
  ~SslInUse() { Poco::Net::uninitializeSSL(); }
  SslInUse(const SslInUse&) = delete;
  SslInUse& operator=(const SslInUse&) = delete;
};

std::unique_ptr<Poco::Net::HTTPClientSession> OpenSession(const Poco::URI& uri) {
  if (uri.getScheme() == "http") return std::make_unique<Poco::Net::HTTPClientSession>(uri.getHost(), uri.getPort());
  if (uri.getScheme() != "https") throw Poco::UnknownURISchemeException(uri.getScheme());
  Poco::Net::Context::Params params;
  params.verificationMode = Poco::Net::Context::VERIFY_RELAXED;
  params.loadDefaultCAs = true;  // the system's CA store
  Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
  return std::make_unique<Poco::Net::HTTPSClientSession>(uri.getHost(), uri.getPort(), context);
}

// Sends the head, then the file from its first byte straight to the socket (POCO's body
// stream would cut every block into 4 KiB writes); a file that ends early or a connection
// that breaks raises. The guard watches the connection from the moment it exists.
void SendBody(Poco::Net::HTTPClientSession& session, Poco::Net::HTTPRequest& request, upload::LocalFile& file,
              const std::string& localPath, upload::LowSpeedGuard& guard, std::vector<char>& block) {
  std::ostream& head = session.sendRequest(request);
  head.flush();
  if (!head) {
    if (const Poco::Exception* cause = session.networkException()) cause->rethrow();
    throw Poco::IOException("the request head could not be sent");
  }
  Poco::Net::StreamSocket& socket = session.socket();
  guard.Arm(socket.impl()->sockfd());
  for (std::int64_t offset = 0; offset < file.size;) {
    const auto count = static_cast<std::size_t>(std::min<std::int64_t>(file.size - offset, block.size()));
    if (!upload::ReadExactly(file, offset, block.data(), count)) throw Poco::ReadFileException(localPath);
    for (std::size_t sent = 0; sent < count;) {
      const int written = socket.sendBytes(block.data() + sent, static_cast<int>(count - sent));
      if (written <= 0) throw Poco::IOException("the request body could not be sent");
      sent += static_cast<std::size_t>(written);
      guard.Moved(written);
    }
    offset += static_cast<std::int64_t>(count);
  }
}

// One attempt's connection, its guard and the stop's hook into the guard; they go in
// reverse order, the guard while the socket is open.
struct Attempt {
  std::unique_ptr<Poco::Net::HTTPClientSession> session;
  std::optional<upload::LowSpeedGuard> guard;
  std::optional<std::stop_callback<std::function<void()>>> on_stop;

  void Reset() {
    on_stop.reset();
    guard.reset();
  }
};

UploadResult Put(const std::string& url, upload::LocalFile& file, const std::string& localPath,
                 const LowSpeedLimit& limit, const std::stop_token& stop) {
  const std::string shownUrl = webrequest::UrlForLog(url);
  std::vector<char> block(kBlockSize);
  Attempt attempt;
  try {
    std::optional<SslInUse> ssl;
    for (int retryIndex = 0;; ++retryIndex) {
      std::printf("send request to [%s]\n", shownUrl.c_str());
      const Poco::URI uri = ParseUrl(url);
      if (uri.getScheme() == "https" && !ssl) ssl.emplace();
      attempt.Reset();
      if (stop.stop_requested()) return Cancelled();
      attempt.session = OpenSession(uri);
      attempt.guard.emplace(limit);
      // Shut the connection down as the guard does on a stall: any send or receive ends.
      attempt.on_stop.emplace(stop, std::function<void()>([&guard = *attempt.guard] { guard.Cancel(); }));

      Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_PUT, RawRequestTarget(url),
                                     Poco::Net::HTTPMessage::HTTP_1_1);
      request.setContentLength64(file.size);
      request.setHost(uri.getHost(), uri.getPort());
      request.setKeepAlive(false);  // what the session would set: each attempt has its own connection
      Poco::Net::HTTPRequest shown(request);
      shown.setURI(WithoutQuery(request.getURI()));
      std::ostringstream head;
      shown.write(head);
      std::printf("request=[%s]\n", head.str().c_str());

      SendBody(*attempt.session, request, file, localPath, *attempt.guard, block);
      Poco::Net::HTTPResponse response;
      attempt.session->receiveResponse(response);
      // POCO takes a head cut off by the guard's shutdown for a whole one.
      if (stop.stop_requested()) return Cancelled();
      if (attempt.guard->Expired()) return TimedOut();
      const int status = response.getStatus();
      if (status >= 500 && status <= 599 && retryIndex < kMaxRetries) {
        std::printf("will retry, retryIndex: %d\n", retryIndex);
        continue;
      }
      std::printf("Send request over, status=%d, reason=%s\n", status, response.getReason().c_str());
      return {response.getReason(), status};
    }
  } catch (const Poco::Exception& error) {
    if (stop.stop_requested()) return Cancelled();
    if (attempt.guard && attempt.guard->Expired()) return TimedOut();
    return {error.displayText(), error.code() != 0 ? error.code() : kNoCode};
  } catch (const std::exception& error) {
    return {error.what(), kNoCode};
  }
}

}  // namespace

UploadResult HttpPutFile(const std::string& url, const std::string& localPath, LowSpeedLimit limit,
                         std::stop_token stop) {
  std::optional<upload::LocalFile> file = upload::OpenLocalFile(localPath);
  UploadResult result = file ? Put(url, *file, localPath, limit, stop) : UploadResult{"file not found", -1};
  ORV_LOG("upload", "put to %s ret %d", webrequest::UrlForLog(url).c_str(), result.code);
  return result;
}
