// The page command "verifyLocalData": which files of a project version are missing from
// the local data store. The check runs on "kThreadMisc", behind the store's writes
// already posted there, and answers through the request's job record. A quit stops the
// check between names, unanswered: the page is going.

#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "Orvane/router/command_context.h"
#include "Orvane/router/command_table.h"
#include "Orvane/router/commands/command_families.h"
#include "Orvane/router/request_records.h"
#include "Orvane/store/presence_check.h"
#include "common/text/json_text.h"
#include "toolkit/thread.h"
#include "toolkit/thread_check.h"

namespace {

void VerifyLocalFiles(const CommandContext& context, const CommandJob& job, const _verifyLocalData& request);

void Rsp_verifyLocalData(CommandContext& context, const PageCall& call, const std::string& param) {
  _verifyLocalData request;
  ParseRequest(param, request);
  std::printf("###---call Rsp_verifyLocalData: %s\n", call.id().c_str());
  std::optional<CommandJob> job = call.Hold();
  if (!job) return;
  ui::ThreadManager::PostTask(ui::kThreadMisc, context.ToWeakCallback([&context, job = std::move(*job),
                                                                       request = std::move(request)] {
                                VerifyLocalFiles(context, job, request);
                              }));
}

void VerifyLocalFiles(const CommandContext& context, const CommandJob& job, const _verifyLocalData& request) {
  UI_REQUIRE_THREAD(ui::kThreadMisc);
  const PresenceCheck store(context.data_folder());  // the data folder resolved once per request
  const LocalDataStore::Place place{request.appID, request.version};
  // The missing paths exactly as the page gave them; null, not [], when none is missing.
  nlohmann::json missing = nullptr;
  for (const std::string& local_path : request.localPaths) {
    if (context.quit_token().stop_requested()) return;
    if (!store.Exists(place, local_path)) missing.push_back(local_path);
  }
  job.Answer(DumpJsonText({{"error", !missing.is_null()}, {"fileList", std::move(missing)}}));
}

}  // namespace

void RegisterVerifyCommands(CommandTable& table, CommandContext& context) {
  table.AddCommand("verifyLocalData", context, Rsp_verifyLocalData);
}
