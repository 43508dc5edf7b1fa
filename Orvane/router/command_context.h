#pragma once
// The services page commands use, in one object made with the router: the work folders
// and the two "init.ini" settings, the local data store, the packer and 7-Zip, the
// process's services (the temporary and home folders, the annotation server's port, the
// package uploads, the HTTP client's download, the device clients manager, the program's
// name and version, ending, starting and opening other programs), the open-file
// dialog, the quit hook, the quit signal long work stops on, and the map-markup tool's
// window finder. Command families get it when they register their commands
// (commands/command_families.h) and reach every service through it, never past it: start-up
// wires it in one place (RunApplication), a test gives it the folders, services and
// stand-ins it needs.
//
// Threads: the setters run during start-up, before any command does; everything else may
// be read on any thread afterwards, except PickFiles (UI thread). Its weak flag guards the
// tasks the commands post; the context is destroyed with the router, once the UI loop and
// the workers have ended.

#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Orvane/packing/package_builder.h"
#include "Orvane/router/commands/markup_tool.h"
#include "Orvane/store/local_data_store.h"
#include "Orvane/upload/uploads.h"
#include "services/eWebRequest/eWebRequest.h"
#include "toolkit/cef_control.h"
#include "toolkit/file_dialog.h"
#include "toolkit/weak_callback.h"

class eClientsManager;

// What the commands use of the process beyond their folders. Start-up wires the program's
// own (ProcessCommandServices); a test may put stand-ins in their place.
struct CommandServices {
  // The private temporary folder, ending with "/" (GetTempDirectory).
  std::string temp_folder;
  // The user's home folder as the environment and as the user database name it (each
  // may be empty); a folder that holds either is never removed whole.
  std::vector<std::string> home_folders;
  // The local annotation server's port, settled while the first page loads.
  std::function<std::uint16_t()> annotation_port;
  // The storage vendor's upload of a package (QiniuPutFile's arguments).
  std::function<UploadResult(const std::string& domain, const std::string& upload_token, const std::string& key,
                             const std::string& path, std::stop_token stop)>
      vendor_upload;
  // The HTTP PUT of a package to the page's URL (HttpPutFile with its default guard).
  std::function<UploadResult(const std::string& url, const std::string& path, std::stop_token stop)> put_upload;
  // The HTTP client's download of url into path (eWebRequest::DownloadFile without its user
  // value): false when nothing was queued (the client has been shut down).
  std::function<bool(const std::string& url, const std::string& path, std::weak_ptr<ui::WeakFlag> flag,
                     eWebRequest::ProgressCallback progress, eWebRequest::CompleteCallback complete)>
      download;
  // The device clients manager.
  eClientsManager* devices = nullptr;

  // ---- The program itself and the processes it starts and ends ----
  // The program's executable file name ("LumoraAiDev"; the updater ends it by this name).
  std::string executable_name;
  // The program's version: its text ("1.0.1.29") and that text without dots as a number
  // (10129); empty and 0 when the executable carries none.
  std::string version_text;
  int version_number = 0;
  // Ends every process of this user with that executable name; how many were signalled.
  // Without one nothing is ended.
  std::function<int(std::string_view name)> end_processes_named = [](std::string_view) { return 0; };
  // Starts a program in a session of its own that outlives ours (the updater): its process
  // id, or -errno. Without one nothing starts (-ENOSYS).
  std::function<int(const std::vector<std::string>& argv, const std::string& working_folder)> start_detached =
      [](const std::vector<std::string>&, const std::string&) { return -ENOSYS; };
  // Starts a child program with a window of its own that ends with ours (the map-markup
  // tool): its process id for platform::WaitForExit, or -errno. Without one nothing starts
  // (-ENOSYS).
  StartChildProgram start_child = [](const std::vector<std::string>&, const std::string&) { return pid_t{-ENOSYS}; };
  // Hands a web or mail URL to the system browser; false when it was not opened. Without
  // one nothing is opened.
  std::function<bool(const std::string& url)> open_in_browser = [](const std::string&) { return false; };
};

// The program's own services: its temporary folder, the home folder, the annotation
// server's port (OstrelvanPort), QiniuPutFile and HttpPutFile, the process's HTTP client
// and device clients manager, its executable's name and version, ending processes by
// name, starting detached and child programs, and the system browser.
CommandServices ProcessCommandServices();

class CommandContext : public ui::SupportWeakCallback {
 public:
  // Reads the upload method and the task-file key suffix from "init.ini" in app_folder
  // (ending with "/"), each falling back to its default; logs nothing.
  explicit CommandContext(const std::string& app_folder);

  // ---- Folders and settings --------------------------------------------------------------

  // "<data root>orvane", "<data root>models", "<data root>assets" (no trailing separator).
  void SetDataFolders(const std::string& data_folder, const std::string& models_folder,
                      const std::string& assets_folder);
  void SetZipWorkFolder(const std::string& zip_work_folder) { zip_work_folder_ = zip_work_folder; }

  // The program's folder, where "init.ini", 7-Zip, the updater and the tools lie ("/" at the end).
  const std::string& app_folder() const { return app_folder_; }
  const std::string& data_folder() const { return data_folder_; }
  const std::string& models_folder() const { return models_folder_; }
  const std::string& assets_folder() const { return assets_folder_; }
  const std::string& zip_work_folder() const { return zip_work_folder_; }
  // "default" selects the storage vendor's upload; anything else the HTTP PUT.
  const std::string& upload_method() const { return upload_method_; }

  // ---- The local data store --------------------------------------------------------------

  // The AES key of an application's "task.json" files.
  std::string TaskFileKey(const std::string& appID) const;
  // The store of the data folder.
  LocalDataStore Store() const { return LocalDataStore(data_folder_, task_key_suffix_); }

  // ---- Archives: 7-Zip run in the data folder (commands/packing.cpp) ----------------------
  // Each call blocks until 7-Zip ends. Results: its exit code (0 success), -errno when it
  // could not start, -1 when nothing could be prepared, kProcessStopped when the quit ended
  // it (nothing of a package is left then); its output goes to output. UnzipTo
  // runs on any thread; packing on "kThreadMisc" only, one package at a time (packages of an
  // application share their list file).

  // The package builder over the folders and 7-Zip program.
  PackageBuilder Packer() const;
  // Packs the planned files of an application into "<zip work>/zipXXXXXX.tmp<appID>.zip"
  // (see PackageBuilder::PackFiles); archive receives its path.
  int BuildPackage(const std::vector<PackageEntry>& entries, const std::string& appID, std::string& archive,
                   std::string& output) const;
  // Packs a folder whole into "<zip work>/zipXXXXXX.tmp<suffix>".
  int ZipFolder(const std::string& folder, const std::string& suffix, std::string& archive,
                std::string& output) const;
  // Unpacks archive into destination, overwriting files of the same name.
  int UnzipTo(const std::string& archive, const std::string& destination, std::string& output) const;

  // ---- The process's services ----------------------------------------------------------------

  void SetServices(CommandServices services) { services_ = std::move(services); }
  const std::string& temp_folder() const { return services_.temp_folder; }
  const std::vector<std::string>& home_folders() const { return services_.home_folders; }
  std::uint16_t annotation_port() const { return services_.annotation_port(); }
  const CommandServices& services() const { return services_; }
  eClientsManager& devices() const { return *services_.devices; }

  // ---- The open-file dialog -----------------------------------------------------------------

  // Without one every pick counts as cancelled.
  void SetFileDialog(std::shared_ptr<ui::FileDialog> dialog) { file_dialog_ = std::move(dialog); }
  // Shows the dialog for the control's window; the picked paths, none on cancel. UI thread.
  std::vector<std::string> PickFiles(ui::CefControl* control, const ui::OpenFileOptions& options) const;

  // ---- The quit hook ------------------------------------------------------------------------

  // How the program ends itself after a forced update's hand-over; called on a helper
  // thread. Start-up sets the orderly quit; without one the program keeps running.
  void SetQuitProgram(std::function<void()> quit) { quit_program_ = std::move(quit); }
  const std::function<void()>& quit_program() const { return quit_program_; }
  // The program's quit signal for long work (the application owns its source). Set during
  // start-up; tokens are read on any thread. Without one nothing is ever cancelled.
  void SetQuitToken(std::stop_token token) { quit_token_ = std::move(token); }
  const std::stop_token& quit_token() const { return quit_token_; }

  // ---- The map-markup tool -----------------------------------------------------------------

  // How the tool's window is found; X11 unless a test says otherwise.
  void SetToolWindowFinderFactory(ToolWindowFinderFactory factory) { make_tool_window_finder_ = std::move(factory); }
  const ToolWindowFinderFactory& tool_window_finder_factory() const { return make_tool_window_finder_; }
  // True while a map-markup tool run is active (any thread).
  std::atomic<bool> markup_running{false};

 private:
  std::string app_folder_;
  std::string data_folder_;
  std::string models_folder_;
  std::string assets_folder_;
  std::string zip_work_folder_;
  std::string upload_method_;
  // Four characters that follow the application id in task-file keys ("init.ini").
  std::string task_key_suffix_;
  CommandServices services_;
  std::shared_ptr<ui::FileDialog> file_dialog_;
  std::function<void()> quit_program_;
  std::stop_token quit_token_;
  ToolWindowFinderFactory make_tool_window_finder_ = MakeX11ToolWindowFinder;
};
