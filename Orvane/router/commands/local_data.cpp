// The page's store command "setLocalData". "set" and "get" hold the call and run on
// "kThreadMisc" in posting order; the other operations run at once on the UI thread.

#include <optional>
#include <string>
#include <utility>

#include "Orvane/router/command_context.h"
#include "Orvane/router/command_table.h"
#include "Orvane/router/commands/command_families.h"
#include "Orvane/router/commands/store_requests.h"
#include "Orvane/router/request_records.h"
#include "Orvane/store/local_data_store.h"
#include "common/text/json_text.h"
#include "toolkit/thread.h"

namespace {

// Reads one file of the store on "kThreadMisc" and answers {"fileRow"} or {"error":"bad"}.
void PostStoreRead(CommandContext& context, _LocalData request, CommandJob job) {
  ui::ThreadManager::PostTask(
      ui::kThreadMisc, context.ToWeakCallback([&context, request = std::move(request), job = std::move(job)] {
        const LocalDataStore store = context.Store();
        const auto file = store.Locate(request.appID, request.version, request.fileName);
        std::string row;
        const bool read = file && store.ReadRow(*file, request.appID, row);
        job.Answer(read ? DumpJsonText({{"fileRow", row}}) : DumpJsonText({{"error", "bad"}}));
      }));
}

void Rsp_setLocalData(CommandContext& context, const PageCall& call, const std::string& param) {
  _LocalData request;
  ParseRequest(param, request);
  if (request.type == "set" || request.type == "get") {
    std::optional<CommandJob> job = call.Hold();
    if (!job) return;
    if (request.type == "set") {
      PostStoreWrite(context, std::move(request), std::move(job));
    } else {
      PostStoreRead(context, std::move(request), std::move(*job));
    }
    return;
  }
  const bool changed = RunStoreChange(context.Store(), request, LocalDataStore::TaskFiles::kCopyBytes);
  call.Answer(changed ? "null" : "{}");
}

}  // namespace

void RegisterLocalDataCommands(CommandTable& table, CommandContext& context) {
  table.AddCommand("setLocalData", context, Rsp_setLocalData);
}
