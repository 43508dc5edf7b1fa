#pragma once
// The handlers of "xpack" (files inside ".pack" archives) and "elocal" (local files
// by absolute path). Both answer a whole resource from memory with permissive CORS
// headers: 200 with the body, or 404 with no body. "elocal" files are served only
// to views whose main frame shows one of the program's own pages (own_pages.h) or an
// "elocal" page, or that show no page yet and load the file as their first (403
// otherwise).

#include <memory>
#include <string>

#include "Orvane/browser/own_pages.h"
#include "Orvane/browser/pack_reader.h"
#include "toolkit/scheme_handler.h"

class XpackSchemeHandler : public ui::SchemeHandler {
 public:
  explicit XpackSchemeHandler(std::shared_ptr<PackReader> reader);
  void ProcessRequest(const ui::SchemeRequest& request) override;
  ui::SchemeResponse TakeResponse() override { return std::move(response_); }

 private:
  std::shared_ptr<PackReader> reader_;
  ui::SchemeResponse response_;
};

class XpackSchemeHandlerFactory : public ui::SchemeHandlerFactory {
 public:
  XpackSchemeHandlerFactory();
  explicit XpackSchemeHandlerFactory(std::shared_ptr<PackReader> reader);
  std::unique_ptr<ui::SchemeHandler> Create(const ui::SchemeRequest& request) override;

 private:
  std::shared_ptr<PackReader> reader_;  // one index cache for every request
};

class LocalFileHandler : public ui::SchemeHandler {
 public:
  explicit LocalFileHandler(const OwnPages& own_pages) : own_pages_(own_pages) {}
  void ProcessRequest(const ui::SchemeRequest& request) override;
  ui::SchemeResponse TakeResponse() override { return std::move(response_); }

 private:
  const OwnPages& own_pages_;  // the factory's, which outlives its handlers
  ui::SchemeResponse response_;
};

class ELocalSchemeHandlerFactory : public ui::SchemeHandlerFactory {
 public:
  explicit ELocalSchemeHandlerFactory(OwnPages own_pages) : own_pages_(std::move(own_pages)) {}
  std::unique_ptr<ui::SchemeHandler> Create(const ui::SchemeRequest& request) override;

 private:
  const OwnPages own_pages_;
};

