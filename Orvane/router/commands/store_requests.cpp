#include "Orvane/router/commands/store_requests.h"

#include "Orvane/store/local_data_files.h"
#include "common/logging/logging.h"

void LogIfFailed(bool done, const char* operation, const _LocalData& request) {
  if (done) return;
  const std::string path = MakeRelativeDataPath(request.appID.c_str(), request.version, request.fileName.c_str());
  ORV_LOG("EJSRouteCmd", "store %s failed: %s", operation, path.c_str());
}

bool RunStoreChange(const LocalDataStore& store, const _LocalData& request, LocalDataStore::TaskFiles task_files) {
  if (request.type == "delete") {
    LogIfFailed(store.Delete(StorePlace(request), request.fileName), "delete", request);
  } else if (request.type == "copy") {
    LogIfFailed(store.Copy(StorePlace(request), StorePlace(request.to), request.fileName, task_files), "copy",
                request);
  } else if (request.type == "external_copy") {
    LogIfFailed(store.ExternalCopy(request.fileRow, StorePlace(request.to), request.fileName), "external copy",
                request);
  } else {
    return false;
  }
  return true;
}
