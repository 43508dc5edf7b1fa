// Page commands that let the user pick local files with the open-file dialog:
// "pluginSelect" picks one Android package, whose size and identity are checked on
// "kThreadMisc" and answered later; "resourceSelect" picks files of any kind with the
// page's filter and answers at once. Both dialogs are modal for the page's window and
// run on the UI thread; the handler waits until they close.

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Orvane/router/command_context.h"
#include "Orvane/router/command_job.h"
#include "Orvane/router/command_table.h"
#include "Orvane/router/commands/command_families.h"
#include "Orvane/router/request_records.h"
#include "apkreader/apk_info.h"
#include "common/misctools/misctools.h"
#include "common/text/json_text.h"
#include "common/text/utf8.h"
#include "toolkit/thread.h"
#include "toolkit/thread_check.h"

namespace {

const ui::FileFilter kPackageFilter{"apk,xapk file", "*.apk;*.xapk"};
// The page's filter text fills a list of 256 UTF-16 units ending with a NUL: longer
// texts are cut there.
constexpr std::size_t kFilterTextUnits = 255;

// A file larger than the limit, or one whose size cannot be read, is refused.
bool ExceedsLimit(const std::string& path, std::uint64_t limit) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return true;
  return static_cast<std::uint64_t>(info.st_size) > limit;
}

// The limit in MiB as the page has always been told it (single precision, two
// decimals), with a "." whatever the user's locale.
std::string SizeLimitText(std::uint64_t limit) {
  const float mebibytes = static_cast<float>(limit) / 1024 / 1024;
  return fmt::format("exceed size limit({:.2f})MB", mebibytes);
}

// "Images\*.png;*.jpg\All\*.*": description and patterns alternate, "\" between them.
// The list ends at the first empty part, and a description without patterns is dropped.
std::vector<ui::FileFilter> AcceptFilters(const std::string& accept) {
  const std::string text = CutToUtf16Units(accept, kFilterTextUnits);
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\\', start), text.size());
    if (end == start) break;
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::vector<ui::FileFilter> filters;
  for (std::size_t i = 0; i + 1 < parts.size(); i += 2) filters.push_back({parts[i], parts[i + 1]});
  return filters;
}

// The package answer: the path and what the package reader found, with "error" only
// when the check failed. A package over the limit is not read at all.
std::string PackageAnswer(const std::string& path, std::uint64_t limit) {
  std::string package, version_code, version_name, label, icon, error;
  bool failed = false;
  if (ExceedsLimit(path, limit)) {
    error = SizeLimitText(limit);
    failed = true;
  } else {
    GetApkInfo(path, package, version_code, version_name, label, icon);
    if (package.empty()) error += ",loss packname";
    if (version_code.empty()) error += ",loss versioncode";
    failed = !error.empty();
  }
  nlohmann::json answer = {
      {"filePath", path}, {"packageName", package}, {"packageVersion", version_code}, {"appName", label}};
  if (failed) answer["error"] = error;
  return DumpJsonText(answer);
}

// Every picked file must be within the limit; the first one over it rejects the pick.
bool WithinLimit(const std::vector<std::string>& paths, std::uint64_t limit) {
  for (const std::string& path : paths) {
    if (ExceedsLimit(path, limit)) return false;
  }
  return true;
}

std::string ResourceAnswer(const std::vector<std::string>& paths) {
  nlohmann::json answer = {{"list", nullptr}};
  for (const std::string& path : paths) {
    std::string name;
    GetFileNameFromPath(path, name);
    answer["list"].push_back({{"fileName", name}, {"filePath", path}});
  }
  return DumpJsonText(answer);
}

// Answers the job with what the size check and the package reader found ("kThreadMisc").
void CheckPackageFile(const CommandJob& job, std::uint64_t size_limit, const std::vector<std::string>& paths) {
  UI_REQUIRE_THREAD(ui::kThreadMisc);
  if (paths.empty()) return;
  job.Answer(PackageAnswer(paths.front(), size_limit));
}

// Picks one package: false when the dialog gave no file, true once its check was posted
// to "kThreadMisc", where CheckPackageFile answers the job.
bool selectFile(CommandContext& context, ui::CefControl* control, const CommandJob& job, std::uint64_t size_limit) {
  std::vector<std::string> paths = context.PickFiles(control, {{kPackageFilter}, false});
  if (paths.empty()) return false;
  ui::ThreadManager::PostTask(ui::kThreadMisc, context.ToWeakCallback([job, size_limit, paths = std::move(paths)] {
                                CheckPackageFile(job, size_limit, paths);
                              }));
  return true;
}

void Rsp_pluginSelect(CommandContext& context, const PageCall& call, const std::string& param) {
  _pluginSelect request;
  ParseRequest(param, request);
  const std::optional<CommandJob> job = call.Hold();
  if (!job) return;
  if (!selectFile(context, call.control(), *job, request.fileSize)) job->Answer(R"({"error":"cancel"})");
}

void Rsp_resourceSelect(CommandContext& context, const PageCall& call, const std::string& param) {
  _resourceSelect request;
  ParseRequest(param, request);
  // Thread 0 runs other tasks while the dialog is open: the record holds the page's
  // control weakly, so an answer after a closed page reaches nobody.
  const std::vector<std::string> paths =
      context.PickFiles(call.control(), {AcceptFilters(request.accept), request.multiple});
  call.Answer(WithinLimit(paths, request.fileSize) ? ResourceAnswer(paths) : R"({"error":"over limit size"})");
}

}  // namespace

void RegisterPickerCommands(CommandTable& table, CommandContext& context) {
  table.AddCommand("pluginSelect", context, Rsp_pluginSelect);
  table.AddCommand("resourceSelect", context, Rsp_resourceSelect);
}
