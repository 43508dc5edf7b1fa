/*
 * Runs the store commands' shared steps: delete, copy and external copy on the local data store at
 * once, and a "set" write posted to "kThreadMisc". Each failed operation leaves one log line built
 * from the data-relative path of the request's application, version and file name, and the page
 * answer is not changed by a failure.
 */
#include "Orvane/router/commands/store_requests.h"

#include <utility>

#include "Orvane/router/command_context.h"
#include "Orvane/store/local_data_files.h"
#include "common/logging/logging.h"
#include "common/text/json_text.h"
#include "common/text/log_text.h"
#include "toolkit/thread.h"

namespace {

// A store path, as the log shows it.
std::string StoreLogPath(const LocalDataStore::Place& place, const std::string& fileName) {
  return MakeRelativeDataPath(place.appID.c_str(), place.version, fileName.c_str());
}

// The request's own store path.
std::string StoreLogPath(const _LocalData& request) { return StoreLogPath(StorePlace(request), request.fileName); }

}  // namespace

void LogIfFailed(bool done, const char* command, const char* operation, const std::string& path) {
  if (!done) ORV_LOG("EJSRouteCmd", "%s %s failed: %s", command, operation, PathForLog(path).c_str());
}

// The type is matched exactly, so any other spelling falls through to false and no store operation
// runs.
bool RunStoreChange(const LocalDataStore& store, const _LocalData& request, LocalDataStore::TaskFiles task_files) {
  if (request.type == "delete") {
    LogIfFailed(store.Delete(StorePlace(request), request.fileName), "store", "delete", StoreLogPath(request));
  } else if (request.type == "copy") {
    // A failed copy logs the source path, not the target in "to".
    LogIfFailed(store.Copy(StorePlace(request), StorePlace(request.to), request.fileName, task_files), "store",
                "copy", StoreLogPath(request));
  } else if (request.type == "external_copy") {
    // Its target is all it has in the store.
    LogIfFailed(store.ExternalCopy(request.fileRow, StorePlace(request.to), request.fileName), "store",
                "external copy", StoreLogPath(StorePlace(request.to), request.fileName));
  } else {
    return false;
  }
  return true;
}

void PostStoreWrite(CommandContext& context, _LocalData request, std::optional<CommandJob> job) {
  ui::ThreadManager::PostTask(
      ui::kThreadMisc, context.ToWeakCallback([&context, request = std::move(request), job = std::move(job)] {
        LogIfFailed(context.Store().Write(StorePlace(request), request.fileName, request.fileRow), "store", "write",
                    StoreLogPath(request));
        // The job is answered even when the write failed; "localPath" is the same relative path
        // the log shows.
        if (job) job->Answer(DumpJsonText({{"fileName", request.fileName}, {"localPath", StoreLogPath(request)}}));
      }));
}
