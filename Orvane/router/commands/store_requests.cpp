#include "Orvane/router/commands/store_requests.h"

#include "Orvane/store/local_data_files.h"
#include "common/logging/logging.h"

void LogIfFailed(bool done, const char* operation, const _LocalData& request) {
  if (done) return;
  const std::string path = MakeRelativeDataPath(request.appID.c_str(), request.version, request.fileName.c_str());
  ORV_LOG("EJSRouteCmd", "store %s failed: %s", operation, path.c_str());
}
