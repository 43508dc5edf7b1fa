#pragma once
// The program's start-up and shutdown.
//
// Entry: crash handlers and quit signals first, then the application object, then
// RunApplication. RunApplication makes the work folders, ends at once when another
// instance with the same alias runs (it hands this start's arguments over) or when the
// browser cannot start, reads the version, empties the zip work folder, opens the log,
// registers the URL schemes and runs the UI thread until the main window has closed.
// Its result is the process's exit code: 0 on every path but one, a private temporary
// folder that cannot be used (1, with a message on standard error).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "toolkit/resources/resource_zip.h"
#include "toolkit/weak_callback.h"

class CefForm;

class OrvaneApplication {
 public:
  // The arguments of a later start of the program.
  using RelaunchCallback = std::function<void(const std::vector<std::string>& arguments)>;

  static OrvaneApplication& Instance();
  virtual ~OrvaneApplication();

  // UI thread only below.
  void SetMainWindow(CefForm* window, std::weak_ptr<ui::WeakFlag> window_flag);
  // The main window while it exists, else null.
  CefForm* main_window() const;

  // Set by the main window when it opens; run for each later start of the program.
  void SetRelaunchCallback(RelaunchCallback callback) { relaunch_ = std::move(callback); }
  void Relaunch(const std::vector<std::string>& arguments) const;

  // SIGTERM and SIGINT: close every open modal dialog (as "cancel"), then the main window
  // (its page cannot keep it open), or end the UI loop when there is no window yet.
  void RequestQuit();

 private:
  OrvaneApplication() = default;

  CefForm* main_window_ = nullptr;
  std::weak_ptr<ui::WeakFlag> main_window_flag_;
  RelaunchCallback relaunch_;
};

// SIGTERM and SIGINT become the orderly quit of RequestQuit (run by the UI loop).
void InstallQuitSignalHandlers();

// The texts of the language file "resources/lang/zh_CN.txt" in the embedded resources.
ui::LanguageFile LoadProgramLanguage();

// The zip work folder inside the work folder: "zip_tmp" for the default alias,
// "zip_tmp_<alias>" for others, so instances of two aliases never share it.
std::string ZipWorkFolder(const std::string& work_folder, const std::string& alias);

int RunApplication(const std::vector<std::string>& arguments);
