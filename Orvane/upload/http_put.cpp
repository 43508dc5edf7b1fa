#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/URI.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "Orvane/upload/local_file.h"
#include "Orvane/upload/uploads.h"
#include "common/logging/logging.h"

namespace {

constexpr int kMaxRetries = 3;
constexpr std::size_t kBlockSize = 8192;
constexpr int kNoCode = -1;

// The URL's request target exactly as written: everything after the authority up to a
// fragment ("/" when empty). Poco::URI would decode and re-encode it (%2F becomes "/").
std::string RawRequestTarget(const std::string& url) {
  const std::size_t schemeEnd = url.find("://");
  const std::size_t authorityStart = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
  const std::size_t targetStart = std::min(url.find_first_of("/?#", authorityStart), url.size());
  std::string target = url.substr(targetStart, url.find('#', targetStart) - targetStart);
  if (target.empty() || target.front() == '?') target.insert(0, "/");
  return target;
}

// What may be printed of a URL or target: the query can hold a signature.
std::string WithoutQuery(const std::string& text) { return text.substr(0, text.find_first_of("?#")); }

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
// that breaks raises.
void SendBody(Poco::Net::HTTPClientSession& session, Poco::Net::HTTPRequest& request, upload::LocalFile& file,
              const std::string& localPath) {
  std::ostream& head = session.sendRequest(request);
  head.flush();
  if (!head) {
    if (const Poco::Exception* cause = session.networkException()) cause->rethrow();
    throw Poco::IOException("the request head could not be sent");
  }
  if (std::fseek(file.stream.get(), 0, SEEK_SET) != 0) throw Poco::ReadFileException(localPath);
  Poco::Net::StreamSocket& socket = session.socket();
  char block[kBlockSize];
  for (std::int64_t left = file.size; left > 0;) {
    const auto count = static_cast<std::size_t>(std::min<std::int64_t>(left, kBlockSize));
    if (std::fread(block, 1, count, file.stream.get()) != count) throw Poco::ReadFileException(localPath);
    for (std::size_t sent = 0; sent < count;) {
      const int written = socket.sendBytes(block + sent, static_cast<int>(count - sent));
      if (written <= 0) throw Poco::IOException("the request body could not be sent");
      sent += static_cast<std::size_t>(written);
    }
    left -= static_cast<std::int64_t>(count);
  }
}

UploadResult Put(const std::string& url, upload::LocalFile& file, const std::string& localPath) {
  const std::string shownUrl = WithoutQuery(url);
  try {
    std::optional<SslInUse> ssl;
    for (int retryIndex = 0;; ++retryIndex) {
      std::printf("send request to [%s]\n", shownUrl.c_str());
      const Poco::URI uri(url);
      if (uri.getScheme() == "https" && !ssl) ssl.emplace();
      std::unique_ptr<Poco::Net::HTTPClientSession> session = OpenSession(uri);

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

      SendBody(*session, request, file, localPath);
      Poco::Net::HTTPResponse response;
      session->receiveResponse(response);
      const int status = response.getStatus();
      if (status >= 500 && status <= 599 && retryIndex < kMaxRetries) {
        std::printf("will retry, retryIndex: %d\n", retryIndex);
        continue;
      }
      std::printf("Send request over, status=%d, reason=%s\n", status, response.getReason().c_str());
      return {response.getReason(), status};
    }
  } catch (const Poco::Exception& error) {
    return {error.displayText(), error.code() != 0 ? error.code() : kNoCode};
  } catch (const std::exception& error) {
    return {error.what(), kNoCode};
  }
}

}  // namespace

UploadResult HttpPutFile(const std::string& url, const std::string& localPath) {
  std::optional<upload::LocalFile> file = upload::OpenLocalFile(localPath);
  UploadResult result = file ? Put(url, *file, localPath) : UploadResult{"file not found", -1};
  ORV_LOG("upload", "put to %s ret %d", WithoutQuery(url).c_str(), result.code);
  return result;
}
