#include "Orvane/browser/scheme_handlers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "Orvane/browser/scheme_url.h"

namespace {

ui::SchemeResponse NewResponse() {
  ui::SchemeResponse response;
  response.headers = {
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
      {"Access-Control-Allow-Headers", "Content-Type, Authorization"},
  };
  return response;
}

// Local files are for the program's own pages only: a page from elsewhere that ends
// up in the view must not read the user's files. A load of the main frame itself
// counts only while the view shows no page yet: a page from elsewhere that starts
// such a load could otherwise fetch the same URL until its own page is replaced.
bool MayServeLocalFiles(const ui::SchemeRequest& request) {
  return IsUrlOfScheme(request.main_frame_url, "xpack") || IsUrlOfScheme(request.main_frame_url, "elocal") ||
         (request.main_frame_load && request.main_frame_url.empty());
}

}  // namespace

bool ReadWholeRegularFile(const std::string& path, std::string& body) {
  body.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  bool whole = false;
  struct stat status;
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    const auto size = static_cast<std::uint64_t>(status.st_size);
    try {
      body.resize(size);
      std::uint64_t done = 0;
      while (done < size) {
        const ssize_t n = read(fd, body.data() + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::uint64_t>(n);
      }
      whole = done == size;
    } catch (const std::bad_alloc&) {
      whole = false;
    }
  }
  close(fd);
  if (!whole) body.clear();
  return whole;
}

XpackSchemeHandler::XpackSchemeHandler(std::shared_ptr<PackReader> reader) : reader_(std::move(reader)) {}

void XpackSchemeHandler::ProcessRequest(const ui::SchemeRequest& request) {
  response_ = NewResponse();
  const std::optional<PackLocation> location = SplitPackPath(SchemeUrlPath(request.url));
  if (!location) return;
  response_.mime_type = MimeTypeForPath(location->entry);
  if (reader_->ReadEntry(location->archive, location->entry, response_.body) == PackReader::Result::kFound) {
    response_.status = 200;
  }
}

XpackSchemeHandlerFactory::XpackSchemeHandlerFactory() : reader_(std::make_shared<PackReader>()) {}

XpackSchemeHandlerFactory::XpackSchemeHandlerFactory(std::shared_ptr<PackReader> reader)
    : reader_(std::move(reader)) {}

std::unique_ptr<ui::SchemeHandler> XpackSchemeHandlerFactory::Create(const ui::SchemeRequest& /*request*/) {
  return std::make_unique<XpackSchemeHandler>(reader_);
}

void LocalFileHandler::ProcessRequest(const ui::SchemeRequest& request) {
  response_ = NewResponse();
  if (!MayServeLocalFiles(request)) {
    response_.status = 403;
    return;
  }
  const std::string path = SchemeUrlPath(request.url);
  response_.mime_type = MimeTypeForPath(path);
  if (path.starts_with('/') && ReadWholeRegularFile(path, response_.body)) response_.status = 200;
}

std::unique_ptr<ui::SchemeHandler> ELocalSchemeHandlerFactory::Create(const ui::SchemeRequest& /*request*/) {
  return std::make_unique<LocalFileHandler>();
}
