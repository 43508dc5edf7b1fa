// The page command "jsonBase64Transform": the data URI images of a task file of the store
// become numbered files of its version folder, and the page gets the rewritten file. The
// conversion runs on "kThreadMisc", in order with the store's reads and writes.

#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "Orvane/router/command_context.h"
#include "Orvane/router/command_table.h"
#include "Orvane/router/commands/command_families.h"
#include "Orvane/router/request_records.h"
#include "Orvane/store/template_images.h"
#include "Orvane/store/whole_file.h"
#include "common/logging/logging.h"
#include "common/text/log_text.h"
#include "toolkit/thread.h"
#include "toolkit/thread_check.h"

namespace {

void RunJsonBase64Transform(const CommandJob& job, const std::string& json_path, const std::string& image_folder,
                            const std::stop_token& quit);

void Rsp_jsonBase64Transform(CommandContext& context, const PageCall& call, const std::string& param) {
  _jsonBase64Transform request;
  ParseRequest(param, request);
  if (request.fileName.empty()) return;
  std::optional<CommandJob> job = call.Hold();
  if (!job) return;

  // Names the store refuses leave the paths empty: answered as a missing file.
  const LocalDataStore store = context.Store();
  const std::optional<LocalDataStore::File> version_folder = store.Locate(request.appID, request.version, "");
  const std::optional<LocalDataStore::File> json_file =
      store.Locate(request.appID, request.version, request.fileName);
  ui::ThreadManager::PostTask(
      ui::kThreadMisc,
      context.ToWeakCallback([job = std::move(*job), json_path = json_file ? json_file->path : std::string(),
                              image_folder = version_folder ? version_folder->path : std::string(),
                              quit = context.quit_token()] {
        RunJsonBase64Transform(job, json_path, image_folder, quit);
      }));
}

// A quit stops the conversion (while the file is read and parsed, between images) and
// leaves the task file as it was; the page, which is going, gets no answer then, and the
// file is not read back for it.
void RunJsonBase64Transform(const CommandJob& job, const std::string& json_path, const std::string& image_folder,
                            const std::stop_token& quit) {
  UI_REQUIRE_THREAD(ui::kThreadMisc);
  std::string text;
  if (!json_path.empty() && !image_folder.empty()) {
    if (!ConvertTemplateFile(json_path, image_folder, quit)) {
      ORV_LOG("EJSRouteCmd", "jsonBase64Transform %s: %s left as it was", PathForLog(job.id()).c_str(),
              PathForLog(json_path).c_str());
    }
    if (quit.stop_requested()) return;
    // The answer is the file as it is now on disk.
    if (!ReadWholeFile(json_path, text)) text.clear();
  }
  job.Answer(std::move(text));
}

}  // namespace

void RegisterImageTransformCommands(CommandTable& table, CommandContext& context) {
  table.AddCommand("jsonBase64Transform", context, Rsp_jsonBase64Transform);
}
