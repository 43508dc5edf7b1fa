#pragma once
// Handlers of the program's own URL schemes, as the browser host sees them. No GTK
// here: the handlers are plain logic that tests run without a browser. The browser
// host (CefManager) asks a registered factory for one handler per request, runs it
// on a worker thread and hands the response to the page on thread 0.

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ui {

struct SchemeRequest {
  std::string url;             // the request's whole URL
  std::string main_frame_url;  // what the requesting view's main frame shows; empty if unknown
  bool main_frame_load = false;  // the request loads the view's main frame itself
};

struct SchemeResponse {
  int status = 404;
  std::string mime_type = "application/octet-stream";  // also sent as Content-Type
  // Sent as they are; the host adds Content-Type and Content-Length.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // the whole resource
};

// One request. Runs on a worker thread; never shared between requests.
class SchemeHandler {
 public:
  virtual ~SchemeHandler() = default;
  virtual void ProcessRequest(const SchemeRequest& request) = 0;
  // The response once ProcessRequest has run; the handler gives up its body.
  virtual SchemeResponse TakeResponse() = 0;
};

// Makes the handler for each request of one scheme. Called on worker threads, so
// implementations must be thread-safe.
class SchemeHandlerFactory {
 public:
  virtual ~SchemeHandlerFactory() = default;
  virtual std::unique_ptr<SchemeHandler> Create(const SchemeRequest& request) = 0;
};

}  // namespace ui
