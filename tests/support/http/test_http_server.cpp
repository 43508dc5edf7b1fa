/*
 * Runs a POCO HTTPServer on a loopback socket whose connection threads all share one
 * Server::State. Each request is read whole by ReadRequest and recorded, then AnswerFor picks its
 * answer from the exact-path script or responder, or else the first matching prefix. SendAnswer
 * writes that answer: it takes the body from memory or a file, paces it for trickling, cuts it for
 * closeAfter and counts concurrent answers through Answering. State's single mutex guards scripts,
 * records and counters. Its condition variable wakes both WaitForRequests and sleeping tricklers,
 * and the Server destructor sets stopping before tearing down Impl, which owns the socket, the
 * thread pool and, for HTTPS, the certificate folder.
 */
#include "tests/support/http/test_http_server.h"

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/String.h>
#include <Poco/ThreadPool.h>
#include <Poco/URI.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "tests/support/http/self_signed_certificate.h"

namespace testhttp {

// ---- Ready-made answers ------------------------------------------------------------

Answer Ok(std::string body) {
  // Default fields give status 200, a Content-Length, no pacing and no cut.
  Answer answer;
  answer.body = std::move(body);
  return answer;
}

Answer OkWithoutLength(std::string body) {
  Answer answer = Ok(std::move(body));
  answer.withLength = false;
  return answer;
}

Answer Status(int status, std::string body) {
  Answer answer = Ok(std::move(body));
  answer.status = status;
  return answer;
}

Answer NotModified() { return Status(304); }

Answer Redirect(int status, const std::string& location) {
  Answer answer = Status(status);
  answer.headers.emplace_back("Location", location);
  return answer;
}

Answer Partial(std::string body, std::int64_t first, std::int64_t total) {
  // Example: a 10-byte body with first 100 and total 1000 gives "bytes 100-109/1000".
  const std::int64_t last = first + static_cast<std::int64_t>(body.size()) - 1;
  Answer answer = Status(206, std::move(body));
  answer.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                   std::to_string(last) + "/" + std::to_string(total));
  return answer;
}

Answer Trickle(std::string body, std::chrono::milliseconds spread, bool withLength) {
  Answer answer = Ok(std::move(body));
  answer.spread = spread;
  answer.withLength = withLength;
  return answer;
}

Answer CutAfter(std::string body, std::int64_t bytes) {
  Answer answer = Ok(std::move(body));
  answer.closeAfter = bytes;
  return answer;
}

Answer FileBody(const std::string& path) {
  Answer answer;
  answer.bodyFile = path;
  return answer;
}

std::string Request::Header(const std::string& name) const {
  // Returns the first matching header, so repeated headers show only their first value.
  for (const auto& [key, value] : headers) {
    if (Poco::icompare(key, name) == 0) return value;
  }
  return {};
}

// ---- Shared state of the server and its connection threads --------------------------

struct Server::State {
  struct Script {
    std::vector<Answer> answers;
    Responder responder;
    // Counts every request for the path and keeps growing past the end of the list; AnswerFor
    // clamps it.
    std::size_t served = 0;
  };

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::string, Script> scripts;
  std::vector<std::pair<std::string, Responder>> prefixes;
  // npos means the whole body is kept.
  std::size_t bodyKeepLimit = std::string::npos;
  std::vector<Request> requests;
  bool stopping = false;
  std::size_t active = 0;
  std::size_t peak = 0;

  void Record(const Request& request) {
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
    }
    // Notifying after the lock is released lets WaitForRequests wake to a free mutex.
    changed.notify_all();
  }

  Answer AnswerFor(const Request& request) {
    Responder responder;
    {
      std::lock_guard lock(mutex);
      auto it = scripts.find(request.path);
      // Only answer-list scripts reach this branch, and Script keeps their list non-empty, so
      // size() - 1 never underflows. Example with three answers: requests 1 to 4 get indexes 0, 1,
      // 2, 2.
      if (it != scripts.end() && !it->second.responder) {
        Script& script = it->second;
        const std::size_t index = std::min(script.served++, script.answers.size() - 1);
        return script.answers[index];
      }
      if (it != scripts.end()) {
        responder = it->second.responder;
      } else {
        const auto prefix = std::find_if(prefixes.begin(), prefixes.end(), [&](const auto& entry) {
          // This is a starts-with test, and the first registered prefix that matches wins.
          return request.path.rfind(entry.first, 0) == 0;
        });
        if (prefix == prefixes.end()) return Status(404);
        responder = prefix->second;
      }
    }
    // The responder runs after the lock is released, so it may call back into Server methods that
    // take this non-recursive mutex, and a slow responder does not stall other threads.
    return responder(request);
  }

  // Sleeps for the time unless the server stops first; false when it stopped.
  bool Sleep(std::chrono::milliseconds time) {
    std::unique_lock lock(mutex);
    // wait_for returns true when stopping became set, so a completed pause returns true and a stop
    // returns false.
    return !changed.wait_for(lock, time, [this] { return stopping; });
  }

  std::size_t BodyKeepLimit() const {
    std::lock_guard lock(mutex);
    return bodyKeepLimit;
  }

  void BeginAnswer() {
    std::lock_guard lock(mutex);
    peak = std::max(peak, ++active);
  }
  void EndAnswer() {
    std::lock_guard lock(mutex);
    --active;
  }
};

namespace {

using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

// Fixed-length bodies that are not trickled go out in writes of 256 KiB.
constexpr std::size_t kStreamBlock = 256 * 1024;
// A trickled body aims for one piece per 50 ms of its spread.
constexpr auto kTricklePiece = std::chrono::milliseconds(50);

// Where an answer's body bytes come from.
class BodySource {
 public:
  // text_ refers to answer.body, so the Answer must outlive this object, as it does in SendAnswer.
  // If the file is missing, file_size throws and handleRequest swallows the exception.
  explicit BodySource(const Answer& answer) : text_(answer.body) {
    if (answer.bodyFile.empty()) {
      size_ = static_cast<std::int64_t>(text_.size());
    } else {
      file_.open(answer.bodyFile, std::ios::binary);
      size_ = static_cast<std::int64_t>(std::filesystem::file_size(answer.bodyFile));
    }
  }

  std::int64_t size() const { return size_; }

  // The next `count` bytes into buffer.
  void Read(std::int64_t offset, std::size_t count, std::string& buffer) {
    // File reads ignore offset and carry on from the stream position, so callers must read in
    // order from 0, as SendAnswer does. A short read leaves buffer shorter, and it is empty at end
    // of file.
    if (!file_.is_open()) {
      buffer.assign(text_, static_cast<std::size_t>(offset), count);
      return;
    }
    buffer.resize(count);
    file_.read(buffer.data(), static_cast<std::streamsize>(count));
    buffer.resize(static_cast<std::size_t>(file_.gcount()));
  }

 private:
  const std::string& text_;
  std::ifstream file_;
  std::int64_t size_ = 0;
};

constexpr std::size_t kBodyBlock = 64 * 1024;

Request ReadRequest(HTTPServerRequest& in, std::size_t keepLimit) {
  Request request;
  request.method = in.getMethod();
  request.target = in.getURI();
  try {
    // The query is dropped, and an absolute proxy URL yields just its path. A target that POCO
    // cannot parse is kept as the path.
    request.path = Poco::URI(request.target).getPath();
  } catch (const Poco::Exception&) {
    request.path = request.target;
  }
  for (const auto& [name, value] : in) request.headers.emplace_back(name, value);
  std::istream& body = in.stream();
  char block[kBodyBlock];
  // read() fails on the last partial block, but gcount() still holds its bytes; the next pass
  // reads 0 bytes and the loop ends.
  while (body.read(block, sizeof block) || body.gcount() > 0) {
    const auto count = static_cast<std::size_t>(body.gcount());
    // Example: with a 64 KiB limit, a 1 MiB upload keeps 65536 bytes in body while bodySize
    // reaches 1048576.
    if (request.body.size() < keepLimit) request.body.append(block, std::min(count, keepLimit - request.body.size()));
    request.bodySize += static_cast<std::int64_t>(count);
  }
  return request;
}

// Writes the answer's body bytes: fixed-length bodies straight to the socket in large
// blocks (POCO's body stream would cut them into 4 KiB writes), chunked ones through
// POCO's stream. False once the client is gone.
class BodyWriter {
 public:
  BodyWriter(HTTPServerRequest& in, std::ostream& stream, bool direct)
      : stream_(stream),
        socket_(direct ? &static_cast<Poco::Net::HTTPServerRequestImpl&>(in).socket() : nullptr) {
    stream_.flush();  // the header block is on its way before any body byte
  }

  bool Write(const std::string& bytes) {
    if (!socket_) {
      stream_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      stream_.flush();
      return stream_.good();
    }
    for (std::size_t done = 0; done < bytes.size();) {
      // sendBytes may send only part of the data, so the loop keeps going; a result of 0 or less
      // means the peer is gone.
      const int sent = socket_->sendBytes(bytes.data() + done, static_cast<int>(bytes.size() - done));
      if (sent <= 0) return false;
      done += static_cast<std::size_t>(sent);
    }
    return true;
  }

 private:
  std::ostream& stream_;
  Poco::Net::StreamSocket* socket_;
};

// Counts an answer as being sent from its start until just before its last write: the
// client may start its next request as soon as that write arrives.
class Answering {
 public:
  explicit Answering(Server::State& state) : state_(state) { state_.BeginAnswer(); }
  // The destructor still ends the count when SendAnswer returns early or throws.
  ~Answering() { End(); }
  Answering(const Answering&) = delete;
  Answering& operator=(const Answering&) = delete;

  void End() {
    // ended_ makes End safe to call twice, once from SendAnswer and once from the destructor.
    if (!ended_) state_.EndAnswer();
    ended_ = true;
  }

 private:
  Server::State& state_;
  bool ended_ = false;
};

void SendAnswer(const Answer& answer, HTTPServerRequest& in, HTTPServerResponse& out, Server::State& state,
                Answering& answering) {
  BodySource body(answer);
  out.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(answer.status));
  for (const auto& [name, value] : answer.headers) out.set(name, value);
  if (answer.withLength) {
    out.setContentLength64(body.size());
  } else {
    out.setChunkedTransferEncoding(true);
  }
  // Content-Length still announces the full size, so the client sees a body that is too short when
  // the connection closes.
  if (answer.closeAfter >= 0) out.setKeepAlive(false);

  const bool head = in.getMethod() == Poco::Net::HTTPRequest::HTTP_HEAD;
  // Example: closeAfter 100 on a 1000-byte body gives limit 100, while closeAfter 5000 gives 1000.
  const std::int64_t limit = answer.closeAfter >= 0 ? std::min(answer.closeAfter, body.size()) : body.size();
  // HEAD requests and empty bodies have no body write, so the count ends before the header block
  // is sent.
  if (head || limit == 0) answering.End();
  std::ostream& stream = out.send();
  if (head) return;
  BodyWriter writer(in, stream, answer.withLength);
  std::int64_t pieceSize = static_cast<std::int64_t>(kStreamBlock);
  std::chrono::milliseconds pause{0};
  if (answer.spread.count() > 0 && limit > 0) {
    // Example: limit 1000 and spread 500 ms give wanted 10, pieceSize 100 and a 50 ms pause. Limit
    // 3 with the same spread gives 3 pieces of 1 byte and 166 ms pauses. There is no pause after
    // the last piece.
    const std::int64_t wanted = std::clamp<std::int64_t>(answer.spread / kTricklePiece, 1, limit);
    pieceSize = (limit + wanted - 1) / wanted;
    pause = answer.spread / ((limit + pieceSize - 1) / pieceSize);
  }
  std::string buffer;
  for (std::int64_t sent = 0; sent < limit;) {
    body.Read(sent, static_cast<std::size_t>(std::min(pieceSize, limit - sent)), buffer);
    // An empty read means the file ended before its stated size, so sending stops.
    if (buffer.empty()) return;
    if (sent + static_cast<std::int64_t>(buffer.size()) >= limit) answering.End();
    if (!writer.Write(buffer)) return;
    sent += static_cast<std::int64_t>(buffer.size());
    // A false return from Sleep means the server is stopping, and the answer is abandoned.
    if (pause.count() > 0 && sent < limit && !state.Sleep(pause)) return;
  }
}

class AnswerHandler : public Poco::Net::HTTPRequestHandler {
 public:
  explicit AnswerHandler(std::shared_ptr<Server::State> state) : state_(std::move(state)) {}

  void handleRequest(HTTPServerRequest& in, HTTPServerResponse& out) override {
    try {
      // The request is recorded before its answer is chosen, so WaitForRequests sees it even while
      // a slow answer is still going out.
      const Request request = ReadRequest(in, state_->BodyKeepLimit());
      state_->Record(request);
      const Answer answer = state_->AnswerFor(request);
      Answering answering(*state_);
      SendAnswer(answer, in, out, *state_, answering);
    } catch (const Poco::Exception&) {
      // The client went away or the server is stopping.
    } catch (const std::exception&) {
    }
  }

 private:
  // The shared_ptr keeps State alive for as long as any handler exists.
  std::shared_ptr<Server::State> state_;
};

class AnswerFactory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  explicit AnswerFactory(std::shared_ptr<Server::State> state) : state_(std::move(state)) {}
  Poco::Net::HTTPRequestHandler* createRequestHandler(const HTTPServerRequest&) override {
    // POCO creates one handler per request and deletes it afterwards.
    return new AnswerHandler(state_);
  }

 private:
  std::shared_ptr<Server::State> state_;
};

std::string MakePrivateFolder() {
  const char* tmp = getenv("TMPDIR");
  // TMPDIR is used unless it is unset or empty, otherwise /tmp. mkdtemp replaces the X's in place
  // and creates the folder with mode 0700.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/testhttp-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("testhttp: no folder for the certificate");
  return pattern;
}

}  // namespace

// ---- Server ---------------------------------------------------------------------------

class Server::Impl {
 public:
  Impl(Scheme scheme, std::shared_ptr<State> state) : https_(scheme == Scheme::kHttps) {
    // A client that hangs up mid-answer must not end the test process; the programs
    // themselves ignore SIGPIPE as well.
    signal(SIGPIPE, SIG_IGN);
    // Port 0 asks the system for a free port, which is read back after binding.
    const Poco::Net::SocketAddress address("127.0.0.1", 0);
    if (https_) {
      Poco::Net::initializeSSL();
      folder_ = MakePrivateFolder();
      const CertificateFiles files = MakeSelfSignedCertificate(folder_);
      if (files.certificate.empty()) throw std::runtime_error("testhttp: no certificate");
      certificate_ = files.certificate;
      Poco::Net::Context::Params params;
      params.privateKeyFile = files.privateKey;
      params.certificateFile = files.certificate;
      // VERIFY_NONE means the server does not ask clients for certificates.
      params.verificationMode = Poco::Net::Context::VERIFY_NONE;
      params.loadDefaultCAs = false;
      Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, params);
      socket_ = Poco::Net::SecureServerSocket(address, 64, context);
    } else {
      socket_ = Poco::Net::ServerSocket(address, 64);
    }
    port_ = socket_.address().port();

    auto params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(kThreads);
    params->setKeepAlive(true);
    // Idle keep-alive connections are held for up to 60 seconds.
    params->setTimeout(Poco::Timespan(60, 0));
    // The private pool has 2 to 32 threads, the same maximum the server parameters allow.
    threads_ = std::make_unique<Poco::ThreadPool>(2, kThreads);
    server_ = std::make_unique<Poco::Net::HTTPServer>(new AnswerFactory(std::move(state)), *threads_,
                                                      socket_, params);
    server_->start();
  }

  ~Impl() {
    // stopAll(true) also aborts connections in progress. The server is released before the pool it
    // runs on.
    server_->stopAll(true);
    threads_->joinAll();
    server_.reset();
    threads_.reset();
    if (https_) {
      std::error_code ignored;
      // The error_code overload keeps the destructor from throwing when removal fails.
      std::filesystem::remove_all(folder_, ignored);
      Poco::Net::uninitializeSSL();
    }
  }

  std::uint16_t port() const { return port_; }
  bool https() const { return https_; }
  std::size_t connections() const {
    return static_cast<std::size_t>(server_->totalConnections() + server_->queuedConnections());
  }
  const std::string& certificate() const { return certificate_; }

 private:
  static constexpr int kThreads = 32;

  const bool https_;
  std::string folder_;
  std::string certificate_;
  Poco::Net::ServerSocket socket_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Poco::ThreadPool> threads_;
  std::unique_ptr<Poco::Net::HTTPServer> server_;
};

Server::Server(Scheme scheme)
    : state_(std::make_shared<State>()), impl_(std::make_unique<Impl>(scheme, state_)) {}

Server::~Server() {
  {
    std::lock_guard lock(state_->mutex);
    // stopping is set and notified before impl_ is reset, so trickling answers leave Sleep at once
    // and the join does not wait out their pauses.
    state_->stopping = true;
  }
  state_->changed.notify_all();
  impl_.reset();
}

std::uint16_t Server::Port() const { return impl_->port(); }

std::string Server::BaseUrl() const {
  return std::string(impl_->https() ? "https" : "http") + "://127.0.0.1:" + std::to_string(Port());
}

std::string Server::Url(const std::string& pathAndQuery) const { return BaseUrl() + pathAndQuery; }

const std::string& Server::CertificateFile() const { return impl_->certificate(); }

void Server::Script(const std::string& path, Answer answer) {
  Script(path, std::vector<Answer>{std::move(answer)});
}

void Server::Script(const std::string& path, std::vector<Answer> answers) {
  // An empty list becomes a single 404, which keeps AnswerFor's size() - 1 valid.
  if (answers.empty()) answers.push_back(Status(404));
  std::lock_guard lock(state_->mutex);
  // Assigning replaces any earlier script for the path and resets its served count.
  state_->scripts[path] = State::Script{std::move(answers), nullptr, 0};
}

void Server::Script(const std::string& path, Responder responder) {
  std::lock_guard lock(state_->mutex);
  state_->scripts[path] = State::Script{{}, std::move(responder), 0};
}

void Server::ScriptPrefix(const std::string& prefix, Responder responder) {
  std::lock_guard lock(state_->mutex);
  // Prefixes are appended, so an earlier prefix keeps priority when two overlap.
  state_->prefixes.emplace_back(prefix, std::move(responder));
}

void Server::KeepBodiesUpTo(std::size_t bytes) {
  std::lock_guard lock(state_->mutex);
  // ReadRequest reads the limit when each request starts, so the change applies only to requests
  // read after it.
  state_->bodyKeepLimit = bytes;
}

std::vector<Request> Server::Requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::vector<Request> Server::Requests(const std::string& path) const {
  std::vector<Request> matching;
  std::lock_guard lock(state_->mutex);
  for (const Request& request : state_->requests) {
    if (request.path == path) matching.push_back(request);
  }
  return matching;
}

bool Server::WaitForRequests(const std::string& path, std::size_t count,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // The predicate recounts every record on each wake and returns at once if enough requests have
  // already arrived.
  return state_->changed.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(state_->requests.begin(), state_->requests.end(),
                                                  [&](const Request& r) { return r.path == path; })) >= count;
  });
}

std::size_t Server::Connections() const { return impl_->connections(); }

std::size_t Server::PeakConcurrentAnswers() const {
  std::lock_guard lock(state_->mutex);
  return state_->peak;
}

}  // namespace testhttp
