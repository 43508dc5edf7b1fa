#include "Orvane/router/eJSRouteCmd.h"

#include <curl/curl.h>

#include "Orvane/router/commands/command_families.h"
#include "common/misctools/misctools.h"

// Construction runs during static initialisation in every process of the program, so
// it only fills the table and reads the context's two "init.ini" settings (each falling
// back to its default); it logs nothing.
eJSRouteCmd::eJSRouteCmd() : eJSRouteCmd(GetAppDirectory()) {}

eJSRouteCmd::eJSRouteCmd(const std::string& app_folder) : context_(app_folder) {
  RegisterCommands();
  curl_global_init(CURL_GLOBAL_ALL);
}

eJSRouteCmd::~eJSRouteCmd() { curl_global_cleanup(); }

void eJSRouteCmd::RegisterCommands() {
  RegisterIgnoredCommands(*this, context_);
  RegisterClientInfoCommands(*this, context_);
  RegisterLocalDataCommands(*this, context_);
  RegisterFileOperationCommands(*this, context_);
  RegisterPackingCommands(*this, context_);
  RegisterDownloadCommands(*this, context_);
  RegisterDeviceBridgeCommands(*this, context_);
  RegisterPushCommands(*this, context_);
  RegisterVerifyCommands(*this, context_);
  RegisterImageTransformCommands(*this, context_);
  RegisterPickerCommands(*this, context_);
  RegisterVersionUpgradeCommands(*this, context_);
  RegisterMapMarkupCommands(*this, context_);
}
