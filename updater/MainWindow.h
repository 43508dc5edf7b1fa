#pragma once
// The update dialog's logic: reads the update description named on the command line,
// shows the offered version, and on the user's choice ends the old program, downloads
// the package with progress, installs it over the install folder (or keeps an installer),
// and finally starts the main program (or the installer) and closes.
//
// UI thread (0) only, every public member checks it; download progress and completion
// arrive there as posted tasks and are dropped once the dialog is gone (its weak flag).
// The dialog draws through an UpdateView it does not own, which must outlive it. The
// owner (the updater's UI thread) destroys the dialog after the UI loop has ended.

#include <functional>
#include <memory>
#include <string>

#include "services/eWebRequest/eWebRequest.h"
#include "toolkit/resources/resource_zip.h"
#include "toolkit/thread_check.h"
#include "toolkit/weak_callback.h"
#include "updater/update_view.h"
#include "updater/updater_places.h"

class MainWindow : public ui::SupportWeakCallback {
 public:
  using ExchangeData = eUpdaterWebRequest::eWebExchangeData;

  // `on_close_message` runs once, when the dialog has finished closing (the updater then
  // ends its UI loop).
  MainWindow(std::string paramPath, UpdaterPlaces places, ui::LanguageFile language, UpdateView& view,
             std::function<void()> on_close_message);
  // Removes a download still running (its transfer should have ended by now).
  ~MainWindow() override;

  // Reads the description and fills the dialog; call once, after the view was made.
  void InitWindow();

  // Starts closing: the content disappears, a running download's file is removed, and
  // 300 ms later the dialog is closed.
  void Close();

  void StartDownload();
  void OnDownloadProgress(float percent);
  void OnDownloadFinish(const std::shared_ptr<ExchangeData>& data);
  // Ends the program that started the updater (when it is the main program), every main
  // program, the process the description names, and removes "cef_temp" beside the updater.
  void KillAndClean();
  // Brings the dialog to the front with the focus, centred.
  void BringToFront();

  const std::string& installerPath() const {
    UI_REQUIRE_THREAD(ui::kThreadUI);
    return installerPath_;
  }

 private:
  void OnClick(const std::string& button);
  void OnCloseMessage();
  std::string Text(const char* key) const;
  void RemoveDownload(const std::string& file) const;
  void RemoveRunningDownload();

  // Fields the description fills (with their defaults).
  const std::string paramPath_;
  std::string appUrl_;
  int updateType_ = 2;
  std::string progressName_;
  std::string installerPath_;
  std::string updateFileType_ = "zip";

  const UpdaterPlaces places_;
  const ui::LanguageFile language_;
  UpdateView& view_;
  std::function<void()> on_close_message_;
  bool handlers_attached_ = false;  // the buttons work only once the description was read whole
  bool closing_ = false;
  std::string download_;  // the package file while its download runs
};
