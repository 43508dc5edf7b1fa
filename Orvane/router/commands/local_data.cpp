// The page's store commands "setLocalData" and "getLocalData". "set" and "get" run on
// "kThreadMisc" in posting order and answer through AnsReq; the other operations run at
// once on the UI thread.

#include <utility>

#include "Orvane/router/commands/store_requests.h"
#include "Orvane/router/eJSRouteCmd.h"
#include "Orvane/store/local_data_files.h"
#include "Orvane/store/local_data_store.h"
#include "common/text/json_text.h"
#include "toolkit/thread.h"

namespace {

const char* TextOrEmpty(const char* text) { return text ? text : ""; }

}  // namespace

void eJSRouteCmd::Rsp_setLocalData(ui::CefControl* control, const char* param, const char* asyncID,
                                   const char* ddframe) {
  _LocalData request;
  ParseRequest(param, request);
  const std::string id = TextOrEmpty(asyncID);
  const std::string frame = TextOrEmpty(ddframe);

  if (PostFileWork(control, id, frame, request)) return;

  const bool changed = RunStoreChange(Store(), request, LocalDataStore::TaskFiles::kCopyBytes);
  AsyncRsp(control, changed ? "null" : "{}", id, frame);
}

// Accepted and ignored: the page's requests get no answer.
void eJSRouteCmd::Rsp_getLocalData(ui::CefControl*, const char*, const char*, const char*) {}

void eJSRouteCmd::async_set(std::string asyncID, _LocalData request) {
  ui::ThreadManager::PostTask(ui::kThreadMisc, ToWeakCallback([this, asyncID = std::move(asyncID),
                                                               request = std::move(request)] {
                                LogIfFailed(Store().Write(StorePlace(request), request.fileName, request.fileRow),
                                            "write", request);
                                const std::string local_path = MakeRelativeDataPath(
                                    request.appID.c_str(), request.version, request.fileName.c_str());
                                AnsReq(asyncID, DumpJsonText({{"fileName", request.fileName},
                                                              {"localPath", local_path}}));
                              }));
}

void eJSRouteCmd::async_get(std::string asyncID, _LocalData request) {
  ui::ThreadManager::PostTask(ui::kThreadMisc, ToWeakCallback([this, asyncID = std::move(asyncID),
                                                               request = std::move(request)] {
                                const LocalDataStore store = Store();
                                const auto file = store.Locate(request.appID, request.version, request.fileName);
                                std::string row;
                                const bool read = file && store.ReadRow(*file, request.appID, row);
                                AnsReq(asyncID, read ? DumpJsonText({{"fileRow", row}})
                                                     : DumpJsonText({{"error", "bad"}}));
                              }));
}
