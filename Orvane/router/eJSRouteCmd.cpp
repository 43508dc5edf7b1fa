#include "Orvane/router/eJSRouteCmd.h"

#include <curl/curl.h>

#include "Orvane/store/task_file_key.h"
#include "common/misctools/misctools.h"
#include "common/settings/settings.h"
#include "toolkit/thread_check.h"

// Construction runs during static initialisation in every process of the program, so
// it only fills tables and reads its two "init.ini" settings (each falling back to its
// default); it logs nothing.
eJSRouteCmd::eJSRouteCmd() : eJSRouteCmd(GetAppDirectory()) {}

eJSRouteCmd::eJSRouteCmd(const std::string& app_folder) : app_folder_(app_folder) {
  RegisterCommands();
  curl_global_init(CURL_GLOBAL_ALL);
  upload_method_ = ReadUploadMethodSetting(app_folder);
  task_key_suffix_ = ReadTaskKeySuffix(app_folder);
}

eJSRouteCmd::~eJSRouteCmd() { curl_global_cleanup(); }

void eJSRouteCmd::RegisterCommands() {
  using Member = void (eJSRouteCmd::*)(ui::CefControl*, const char*, const char*, const char*);
  struct Command {
    const char* name;
    Member handler;
  };
  // The page's commands, in registration order.
  static constexpr Command kCommands[] = {
      {"addBaseParameter", &eJSRouteCmd::DoNothing},
      {"getBaseParameter", &eJSRouteCmd::Rsp_getBaseParameter},
      {"openBrowser", &eJSRouteCmd::Rsp_openBrowser},
      {"thirdlogin", &eJSRouteCmd::DoNothing},
      {"upDevices", &eJSRouteCmd::DoNothing},
      {"getCountryCode", &eJSRouteCmd::DoNothing},
      {"tokenError", &eJSRouteCmd::DoNothing},
      {"payDeviceOrderID", &eJSRouteCmd::DoNothing},
      {"getDomain", &eJSRouteCmd::Rsp_getDomain},
      {"setLocalData", &eJSRouteCmd::Rsp_setLocalData},
      {"getLocalData", &eJSRouteCmd::Rsp_getLocalData},
      {"buildLocalData", &eJSRouteCmd::Rsp_buildLocalData},
      {"releaseDataToLocal", &eJSRouteCmd::Rsp_releaseDataToLocal},
      {"connect_device_socket", &eJSRouteCmd::Rsp_connect_device_socket},
      {"device_socket_send", &eJSRouteCmd::Rsp_device_socket_send},
      {"getLocalDataPath", &eJSRouteCmd::Rsp_getLocalDataPath},
      {"pushLocalData", &eJSRouteCmd::Rsp_pushLocalData},
      {"verifyLocalData", &eJSRouteCmd::Rsp_verifyLocalData},
      {"jsonBase64Transform", &eJSRouteCmd::Rsp_jsonBase64Transform},
      {"device_socket_heartbeat", &eJSRouteCmd::Rsp_device_socket_heartbeat},
      {"versionUpgrade", &eJSRouteCmd::Rsp_versionUpgrade},
      {"pluginSelect", &eJSRouteCmd::Rsp_pluginSelect},
      {"resourceSelect", &eJSRouteCmd::Rsp_resourceSelect},
      {"buildTrainingData", &eJSRouteCmd::Rsp_buildTrainingData},
      {"releaseTrainingDataToLocal", &eJSRouteCmd::Rsp_releaseTrainingDataToLocal},
      {"getTrainingDir", &eJSRouteCmd::Rsp_getTrainingDir},
      {"fileOperation", &eJSRouteCmd::Rsp_fileOperation},
      {"getTrainingEditPath", &eJSRouteCmd::Rsp_getTrainingEditPath},
      {"getMapRouteDir", &eJSRouteCmd::Rsp_getMapRouteDir},
      {"openMapRouteProcess", &eJSRouteCmd::Rsp_openMapRouteProcess},
  };
  for (const Command& command : kCommands) {
    const Member handler = command.handler;
    AddHandler(command.name, [this, handler](ui::CefControl* control, const char* param, const char* asyncID,
                                             const char* ddframe) {
      UI_REQUIRE_THREAD(ui::kThreadUI);
      (this->*handler)(control, param, asyncID, ddframe);
    });
  }
}

void eJSRouteCmd::DoNothing(ui::CefControl*, const char*, const char*, const char*) {}

void eJSRouteCmd::SetDataFolders(const std::string& data_folder, const std::string& models_folder,
                                 const std::string& assets_folder) {
  data_folder_ = data_folder;
  models_folder_ = models_folder;
  assets_folder_ = assets_folder;
}

std::string eJSRouteCmd::TaskFileKey(const std::string& appID) const {
  return ::TaskFileKey(appID, task_key_suffix_);
}
