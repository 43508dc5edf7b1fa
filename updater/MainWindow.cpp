/*
 * Drives the update dialog from a description file to a finished install. InitWindow reads the
 * file named by the trimmed parameter path, fills the view and enables the buttons. OnClick turns
 * button names into actions, and a download runs through StartDownload, OnDownloadProgress and
 * OnDownloadFinish. download_ names the package file only while a transfer runs, so Close and the
 * destructor remove only an unfinished file. closing_ lets Close run once and makes a late
 * completion discard its file. Delayed and posted work goes through weak callbacks, so it is
 * dropped once the object is gone.
 */
#include "updater/MainWindow.h"

#include <unistd.h>

#include <chrono>
#include <utility>

#include "common/install/package_install.h"
#include "common/misctools/misctools.h"
#include "common/settings/ini_file.h"
#include "platform/proc_scan.h"
#include "toolkit/thread.h"
#include "toolkit/thread_check.h"
#include "updater/install_steps.h"
#include "updater/language_text.h"
#include "updater/update_description.h"

namespace {

using namespace std::chrono_literals;

constexpr char kWindowTitle[] = "UpDate";
constexpr auto kTopmostTime = 5s;
// Gap between hiding the content in Close and destroying the view in OnCloseMessage.
constexpr auto kCloseDelay = 300ms;
// Appended to places_.updaterFolder by plain concatenation; no separator is added here.
constexpr char kCefTempFolder[] = "cef_temp";
constexpr char kDownloadPrefix[] = "zip";

// Blanks and control characters (below 30) at both ends go.
std::string TrimParam(const std::string& text) {
  // Bytes are compared unsigned, so UTF-8 bytes of 128 and above are kept; only blanks and codes 0
  // to 29 count. Example: a leading tab with a trailing blank and newline around "/a/b.ini" gives
  // "/a/b.ini".
  const auto trimmed = [](char c) { return c == ' ' || static_cast<unsigned char>(c) < 30; };
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && trimmed(text[begin])) ++begin;
  while (end > begin && trimmed(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

}  // namespace

MainWindow::MainWindow(std::string paramPath, UpdaterPlaces places, ui::LanguageFile language, UpdateView& view,
                       std::function<void()> on_close_message)
    : paramPath_(std::move(paramPath)),
      places_(std::move(places)),
      language_(std::move(language)),
      view_(view),
      on_close_message_(std::move(on_close_message)) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
}

MainWindow::~MainWindow() {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  RemoveRunningDownload();
}

void MainWindow::InitWindow() {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  const std::string text = ReadDescriptionFile(TrimParam(paramPath_));
  // Close requests go to Close directly, so the dialog can still be closed when handlers_attached_
  // stays false and OnClick ignores every button.
  view_.SetHandlers([this](const std::string& button) { OnClick(button); }, [this] { Close(); });

  view_.SetTopmost(true);
  // Weak callback: if the dialog is gone within the 5 seconds, the view is not touched.
  ui::ThreadManager::PostDelayedTask(ui::kThreadUI, ToWeakCallback([this] { view_.SetTopmost(false); }),
                                     std::chrono::duration_cast<std::chrono::milliseconds>(kTopmostTime));

  // What was read before a missing or mistyped key still applies; the rest does not.
  const UpdateDescription description = ParseUpdateDescription(text);
  // On a partial read only appUrl and updateType are taken; an empty URL selects page "uprealdy",
  // any other selects "upactoin".
  if (description.reached != UpdateDescription::Reached::kNothing) {
    appUrl_ = description.appUrl;
    updateType_ = description.updateType;
    view_.SelectPage("update_tb", appUrl_.empty() ? "uprealdy" : "upactoin");
  }
  if (description.reached == UpdateDescription::Reached::kAll) {
    progressName_ = description.progressName;
    updateFileType_ = description.updateFileType;
    // progressName_ is set just above, so KillAndClean also ends the process it names.
    if (updateType_ == 1) {
      view_.SetVisible("skipupdate", false);
      KillAndClean();
    }
    view_.SetText("newver", FormatLanguageText(Text("STRID_VERSION"), description.appVersionCode));
    view_.SetText("versize", FormatLanguageText(Text("STRID_APP_SIZE"), description.appSize));
    view_.SetText("update_memo", description.updateContent);
    handlers_attached_ = true;
  }
  view_.SetTitle(kWindowTitle);
}

void MainWindow::OnClick(const std::string& button) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  if (!handlers_attached_) return;
  if (button == "updatenow") {
    // Type 2 runs the full KillAndClean; for other types only the main program is ended, which
    // KillAndClean does too.
    if (updateType_ == 2) KillAndClean();
    platform::KillProcessesByName(places_.mainProgramName);
    StartDownload();
  } else if (button == "skipupdate") {
    WriteIniString(places_.settingsFile, "misc", "checkver", "0");
    LaunchMainApp(places_);
    Close();
  } else if (button == "retray") {
    StartDownload();
  } else if (button == "launch") {
    KillAndClean();
    // A file type other than "zip" or "exe" starts nothing and only closes.
    if (updateFileType_ == "zip") {
      LaunchMainApp(places_);
    } else if (updateFileType_ == "exe") {
      StartInstaller(installerPath_);
    }
    Close();
  } else if (button == "close_now") {
    Close();
  }
}

void MainWindow::StartDownload() {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  view_.SetTextColour("lab_detail", "black");
  view_.SetVisible("retray", false);
  view_.SelectPage("update_tab", "update_detail");

  const std::string file = CreateUniqueTempFile(places_.tempFolder, kDownloadPrefix);
  // Recorded before the transfer starts, so Close or the destructor can remove the file if the
  // dialog goes away mid-download.
  download_ = file;
  const bool started =
      !file.empty() &&
      eUpdaterWebRequest::get_mutable_instance().DownloadFile(
          appUrl_, file, GetWeakFlag(), [this](float percent, void*) { OnDownloadProgress(percent); },
          [this](std::shared_ptr<ExchangeData> data, void*) { OnDownloadFinish(data); });
  // The made-up failure runs OnDownloadFinish at once, showing result code -1 with the retry
  // button; RemoveDownload skips an empty path.
  if (!started) {
    // No file to download into, or the client has shut down: a failure the user can retry.
    auto failed = std::make_shared<ExchangeData>();
    failed->filePath = file;
    failed->resultCode = -1;
    OnDownloadFinish(failed);
  }
}

void MainWindow::OnDownloadProgress(float percent) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  view_.SetProgress("fileprogress", percent);
  view_.SetText("lab_detail", FormatLanguageText(Text("STRID_UPDATE_DOWN"), static_cast<double>(percent)));
}

void MainWindow::OnDownloadFinish(const std::shared_ptr<ExchangeData>& data) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  const std::string& file = data->filePath;
  // Cleared first: from here this method decides the file's fate, so a later Close does not remove
  // an installer kept below.
  download_.clear();
  if (closing_) {
    // The dialog closed during the download: nothing more happens with it.
    RemoveDownload(file);
    return;
  }
  if (!data->success) {
    view_.SetText("lab_detail", FormatLanguageText(Text("STRID_DOWN_FAIL"), static_cast<int>(data->resultCode)));
    view_.SetTextColour("lab_detail", "red");
    view_.SetVisible("retray", true);
    RemoveDownload(file);
    return;
  }
  view_.SetProgress("fileprogress", 100);
  if (updateFileType_ == "zip") {
    // The package is removed whether or not installing worked; on failure the detail step stays,
    // with a red message and no retry button.
    if (InstallPackage(file, places_.InstallFolder())) {
      view_.SelectPage("update_tab", "update_fin");
    } else {
      view_.SetText("lab_detail", Text("STRID_UPDATE_UNZIP_FAIL"));
      view_.SetTextColour("lab_detail", "red");
    }
    RemoveDownload(file);
  } else if (updateFileType_ == "exe") {
    // The file is kept: installerPath_ is derived from it, and "launch" later starts that path.
    installerPath_ = InstallerPathFor(file);
    MakeInstaller(file);
    view_.SelectPage("update_tab", "update_fin");
  } else {
    RemoveDownload(file);
  }
}

void MainWindow::KillAndClean() {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  // The parent goes first, then every process with the main program's name, then the named process
  // if any; cef_temp is removed only after those are ended.
  EndParentIfMainProgram(places_);
  platform::KillProcessesByName(places_.mainProgramName);
  if (!progressName_.empty()) platform::KillProcessesByName(progressName_);
  DeleteDirectory(places_.updaterFolder + kCefTempFolder);
}

void MainWindow::BringToFront() {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  // Topmost on and then off raises the window without leaving it above others.
  ui::ThreadManager::PostTask(ui::kThreadUI, ToWeakCallback([this] {
                                view_.SetTopmost(true);
                                view_.SetTopmost(false);
                                view_.ShowCentred();
                              }));
}

void MainWindow::Close() {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  // Repeat requests do nothing; a download that completes after this discards its file.
  if (closing_) return;
  closing_ = true;
  RemoveRunningDownload();
  view_.HideContent();
  // Weak callback: if this object is destroyed within 300 ms, neither the owner's callback nor
  // Destroy runs.
  ui::ThreadManager::PostDelayedTask(ui::kThreadUI, ToWeakCallback([this] { OnCloseMessage(); }),
                                     std::chrono::duration_cast<std::chrono::milliseconds>(kCloseDelay));
}

void MainWindow::OnCloseMessage() {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  if (on_close_message_) on_close_message_();
  view_.Destroy();
}

std::string MainWindow::Text(const char* key) const { return language_.GetText(key); }

void MainWindow::RemoveDownload(const std::string& file) const {
  if (file.empty()) return;
  // Return values are ignored, so a missing file or part file is not an error here.
  unlink(file.c_str());
  unlink((file + ".tmp~").c_str());
}

// Once its file name is gone the transfer can no longer move its part into place; one
// that has not yet opened its part is aborted by the updater's end or removed at its
// completion.
void MainWindow::RemoveRunningDownload() { RemoveDownload(download_); }
