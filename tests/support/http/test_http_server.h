#pragma once
// An in-process HTTP(S) server for tests, on 127.0.0.1 and an ephemeral port.
//
// Each path (query ignored) gets scripted answers: the n-th request for the path gets the
// n-th answer and the last one repeats, or a responder computes the answer from the
// request; a responder may also serve every path under a prefix. Unscripted paths answer
// 404 with an empty body. Every request is recorded; bodies of large uploads can be
// counted without being kept (KeepBodiesUpTo).
//
//   testhttp::Server server;
//   server.Script("/a.zip", testhttp::Ok(bytes));
//   server.Script("/old", testhttp::Redirect(302, "/a.zip"));
//   download(server.Url("/old"));
//   EXPECT_EQ(server.Requests("/a.zip").size(), 1u);
//
// The HTTPS server presents a self-signed certificate for 127.0.0.1 made when it starts;
// clients that should trust it use CertificateFile() as their CA file.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testhttp {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Answer {
  int status = 200;
  std::string body;
  std::string bodyFile;   // when set, the body is streamed from this file instead
  HeaderList headers;     // extra answer headers
  bool withLength = true; // Content-Length; false: chunked, so the size is unknown
  std::chrono::milliseconds spread{0};  // the body trickles out evenly over this time
  std::int64_t closeAfter = -1;         // the connection drops after this many body bytes
};

Answer Ok(std::string body);
Answer OkWithoutLength(std::string body);
Answer Status(int status, std::string body = {});
Answer NotModified();
Answer Redirect(int status, const std::string& location);
// 206 with "Content-Range: bytes <first>-<first+size(body)-1>/<total>".
Answer Partial(std::string body, std::int64_t first, std::int64_t total);
Answer Trickle(std::string body, std::chrono::milliseconds spread, bool withLength = true);
// Announces the whole body, sends `bytes` of it and closes the connection.
Answer CutAfter(std::string body, std::int64_t bytes);
// 200 with the file's bytes, streamed (for large bodies).
Answer FileBody(const std::string& path);

struct Request {
  std::string method;
  std::string target;  // as sent: path and query, or the absolute URL a proxy is sent
  std::string path;    // the target's path alone
  HeaderList headers;
  std::string body;           // the body, or its first bytes (see KeepBodiesUpTo)
  std::int64_t bodySize = 0;  // how many body bytes arrived

  // The first value of the header, name compared without regard to case; empty if none.
  std::string Header(const std::string& name) const;
};

using Responder = std::function<Answer(const Request&)>;

class Server {
 public:
  enum class Scheme { kHttp, kHttps };

  explicit Server(Scheme scheme = Scheme::kHttp);
  // Stops answering: trickling answers end at once, open connections are closed.
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t Port() const;
  // "http://127.0.0.1:<port>" or "https://..."
  std::string BaseUrl() const;
  // BaseUrl() + pathAndQuery, e.g. Url("/file.zip?x=1").
  std::string Url(const std::string& pathAndQuery) const;
  // PEM file of the HTTPS certificate; empty for plain HTTP.
  const std::string& CertificateFile() const;

  void Script(const std::string& path, Answer answer);
  void Script(const std::string& path, std::vector<Answer> answers);
  void Script(const std::string& path, Responder responder);
  // Paths that start with the prefix and have no script of their own.
  void ScriptPrefix(const std::string& prefix, Responder responder);

  // Request bodies are still read whole, but only their first `bytes` are kept, for the
  // responders and the record alike (all of them by default).
  void KeepBodiesUpTo(std::size_t bytes);

  // Requests in arrival order (recorded when their body has been read, before the answer).
  std::vector<Request> Requests() const;
  std::vector<Request> Requests(const std::string& path) const;
  // Waits until `count` requests for the path have arrived; false when the time is up.
  bool WaitForRequests(const std::string& path, std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The connections accepted so far (those still queued for a thread included).
  std::size_t Connections() const;
  // The most answers that were being sent at the same time.
  std::size_t PeakConcurrentAnswers() const;

  struct State;

 private:
  class Impl;
  std::shared_ptr<State> state_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testhttp
