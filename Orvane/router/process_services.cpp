// The program's own services for its commands, wired once at start-up.

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "Orvane/devices/eClientsManager.h"
#include "Orvane/router/client_info.h"
#include "Orvane/router/command_context.h"
#include "common/misctools/misctools.h"
#include "platform/open_url.h"
#include "platform/proc_scan.h"
#include "platform/spawn.h"

namespace {

// Reads the home directory from the user database for the real user id, independent of HOME; it is
// empty when there is no entry or no directory.
std::string UserDatabaseHome() {
  const passwd* user = getpwuid(getuid());
  return user && user->pw_dir ? std::string(user->pw_dir) : std::string();
}

}  // namespace

CommandServices ProcessCommandServices() {
  CommandServices services;
  services.temp_folder = GetTempDirectory();
  const char* home = std::getenv("HOME");
  // Both candidates are kept, HOME first; either one may be empty when HOME is unset or the lookup
  // fails.
  services.home_folders = {home ? std::string(home) : std::string(), UserDatabaseHome()};
  // The port is loaded each time the service is called, not when the services are built, so a
  // later change to it is seen.
  services.annotation_port = [] { return OstrelvanPort.load(); };
  services.vendor_upload = [](const std::string& domain, const std::string& upload_token, const std::string& key,
                              const std::string& path, std::stop_token stop) {
    return QiniuPutFile(domain, upload_token, key, path, std::move(stop));
  };
  services.put_upload = [](const std::string& url, const std::string& path, std::stop_token stop) {
    return HttpPutFile(url, path, {}, std::move(stop));
  };
  services.download = [](const std::string& url, const std::string& path, std::weak_ptr<ui::WeakFlag> flag,
                         eWebRequest::ProgressCallback progress, eWebRequest::CompleteCallback complete) {
    return eWebRequest::get_mutable_instance().DownloadFile(url, path, nullptr, std::move(flag), std::move(progress),
                                                            std::move(complete));
  };
  // A pointer to the program-wide manager instance; the services record does not own it.
  services.devices = &eClientsManager::get_mutable_instance();

  // The executable path comes from this process's own id and serves only to read the product
  // version text and number.
  const std::string executable = platform::ProcessExecutablePath(getpid());
  services.executable_name = platform::ProcessExecutableName(getpid());
  services.version_text = GetProductVersionString(executable);
  services.version_number = GetProductVersionNumber(executable);
  services.end_processes_named = platform::KillProcessesByName;
  services.start_detached = platform::SpawnDetached;
  services.start_child = platform::StartProcess;
  services.open_in_browser = platform::OpenUrlInSystemBrowser;
  return services;
}
