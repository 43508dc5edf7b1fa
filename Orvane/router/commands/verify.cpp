// The page command "verifyLocalData": which files of a project version are missing from
// the local data store. The check runs on "kThreadMisc", behind the store's writes
// already posted there, and answers through the request's job record.

#include <cstdio>
#include <optional>
#include <utility>

#include "Orvane/router/eJSRouteCmd.h"
#include "Orvane/store/presence_check.h"
#include "common/text/json_text.h"
#include "toolkit/thread.h"
#include "toolkit/thread_check.h"

namespace {

const char* TextOrEmpty(const char* text) { return text ? text : ""; }

}  // namespace

void eJSRouteCmd::Rsp_verifyLocalData(ui::CefControl* control, const char* param, const char* asyncID,
                                      const char* ddframe) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  _verifyLocalData request;
  ParseRequest(param, request);
  std::printf("###---call Rsp_verifyLocalData: %s\n", TextOrEmpty(asyncID));
  std::optional<CommandJob> job = StartJob(control, TextOrEmpty(asyncID), TextOrEmpty(ddframe));
  if (!job) return;
  ui::ThreadManager::PostTask(ui::kThreadMisc, ToWeakCallback([this, job = std::move(*job),
                                                               request = std::move(request)] {
                                VerifyLocalFiles(job, request);
                              }));
}

void eJSRouteCmd::VerifyLocalFiles(const CommandJob& job, const _verifyLocalData& request) const {
  UI_REQUIRE_THREAD(ui::kThreadMisc);
  const PresenceCheck store(data_folder());  // the data folder resolved once per request
  const LocalDataStore::Place place{request.appID, request.version};
  // The missing paths exactly as the page gave them; null, not [], when none is missing.
  nlohmann::json missing = nullptr;
  for (const std::string& local_path : request.localPaths) {
    if (!store.Exists(place, local_path)) missing.push_back(local_path);
  }
  job.Answer(DumpJsonText({{"error", !missing.is_null()}, {"fileList", std::move(missing)}}));
}
