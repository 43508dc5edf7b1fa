// Packing and unpacking application data with 7-Zip.

#include "Orvane/packing/seven_zip.h"
#include "Orvane/router/eJSRouteCmd.h"
#include "common/misctools/misctools.h"

int eJSRouteCmd::UnzipTo(const std::string& archive, const std::string& destination, std::string& output) const {
  return SevenZip(GetArchiverPath(app_folder_), data_folder_).Unpack(archive, destination, output);
}
