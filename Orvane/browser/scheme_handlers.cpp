#include "Orvane/browser/scheme_handlers.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "Orvane/browser/scheme_url.h"
#include "platform/read_file.h"

namespace {

// Local files are served whole at any size that fits in memory.
constexpr std::uint64_t kMaxLocalFile = std::numeric_limits<std::uint64_t>::max();

ui::SchemeResponse NewResponse() {
  ui::SchemeResponse response;
  response.headers = {
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
      {"Access-Control-Allow-Headers", "Content-Type, Authorization"},
  };
  return response;
}

// Local files are for the program's own pages only (and the local pages they open): a
// page from elsewhere that ends up in the view, another ".pack" archive's included, must
// not read the user's files. A load of the main frame itself counts only while the view
// shows no page yet: a page from elsewhere that starts such a load could otherwise fetch
// the same URL until its own page is replaced.
bool MayServeLocalFiles(const ui::SchemeRequest& request, const OwnPages& own_pages) {
  return own_pages.IsOwnPage(request.main_frame_url) || IsUrlOfScheme(request.main_frame_url, "elocal") ||
         (request.main_frame_load && request.main_frame_url.empty());
}

}  // namespace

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
  if (!MayServeLocalFiles(request, own_pages_)) {
    response_.status = 403;
    return;
  }
  const std::string path = SchemeUrlPath(request.url);
  response_.mime_type = MimeTypeForPath(path);
  if (!path.starts_with('/')) return;
  platform::FileContent file = platform::ReadRegularFile(path, kMaxLocalFile);
  if (!file) return;
  response_.body = std::move(file.bytes);
  response_.status = 200;
}

std::unique_ptr<ui::SchemeHandler> ELocalSchemeHandlerFactory::Create(const ui::SchemeRequest& /*request*/) {
  return std::make_unique<LocalFileHandler>(own_pages_);
}
