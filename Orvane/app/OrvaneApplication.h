#pragma once
// The program's start-up and shutdown.
//
// Entry: the install's recovery, crash handlers and quit signals first, then the
// application object, then RunApplication. RunApplication makes the work folders, ends at
// once when another instance with the same alias runs (it hands this start's arguments
// over; while that instance quits, it waits for it to end and goes on as the first) or
// when the browser cannot start, reads the version, empties the zip work folder, settles
// the data root and wires the commands' context (the one place it is wired), opens the log
// (with what the recovery could not do), registers the URL schemes and runs the UI thread
// until the main window has closed.
// Its result is the process's exit code: 0 on every path but one, a private temporary
// folder that cannot be used (1, with a message on standard error).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "toolkit/resources/resource_zip.h"
#include "toolkit/thread_check.h"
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
  void SetRelaunchCallback(RelaunchCallback callback) {
    UI_REQUIRE_THREAD(ui::kThreadUI);
    relaunch_ = std::move(callback);
  }
  // A later start's arguments, for the main window (dropped before it has opened). False
  // when they are not taken because the program may be quitting: a quit has begun, or the
  // window's close waits for the page's answer (for at most kCloseAnswerBound). The later
  // start then waits for this instance to end and runs as the first.
  bool Relaunch(const std::vector<std::string>& arguments) const;

  // The main window's close asks the page first: until it answers, the close may still
  // become the quit.
  void NoteCloseAsked();

  // The orderly quit (SIGTERM and SIGINT, the main window's close once its page let it
  // go, a forced update's self-exit): arms the quit watchdog (the process ends with exit
  // code 0 kQuitBound from now whatever runs), hides the main window at once, asks long
  // work to stop (quit_token(), running transfers aborted), closes every open modal dialog
  // (as "cancel"), then the main window (its page cannot keep it open), or ends the UI loop
  // when there is no window yet. Later calls only arm the watchdog: the quit is under way.
  void RequestQuit();

  // True once a quit has begun, whichever way it came: every quit arms the program's quit
  // watchdog first (the quit signal's handler itself, RequestQuit, the forced update's
  // hook). Any thread.
  static bool QuitHasBegun();

  // The cancellation signal of long work. The application owns its source for the life
  // of the process; RequestQuit requests the stop on the UI thread. Tokens may be copied
  // and read on any thread: work that sees stop_requested() ends early, removes what it
  // had begun to write and leaves the store as it was.
  std::stop_token quit_token() const { return quit_source_.get_token(); }

  // Every quit ends the process within this bound.
  static constexpr std::chrono::milliseconds kQuitBound{3000};
  // The forced update's quit starts 2.5 s after the hand-over and ends within this bound.
  static constexpr std::chrono::milliseconds kForcedUpdateQuitBound{1000};
  // A close the page has not let go of by then counts as kept (the page asks the user, or
  // its script is stuck): later starts are taken again.
  static constexpr std::chrono::milliseconds kCloseAnswerBound{3000};

 private:
  OrvaneApplication() = default;

  CefForm* main_window_ = nullptr;
  std::weak_ptr<ui::WeakFlag> main_window_flag_;
  RelaunchCallback relaunch_;
  std::optional<std::chrono::steady_clock::time_point> close_asked_;
  std::stop_source quit_source_;
};

// SIGTERM and SIGINT become the orderly quit of RequestQuit (run by the UI loop). The
// signal itself arms the quit watchdog, so the bound holds even while the UI thread is busy.
void InstallQuitSignalHandlers();

// The texts of the language file "resources/lang/zh_CN.txt" in the embedded resources.
ui::LanguageFile LoadProgramLanguage();

// The zip work folder inside the work folder: "zip_tmp" for the default alias,
// "zip_tmp_<alias>" for others, so instances of two aliases never share it.
std::string ZipWorkFolder(const std::string& work_folder, const std::string& alias);

// `install_problem`: why the install's recovery at start could not finish (empty when it
// did), for the log.
int RunApplication(const std::vector<std::string>& arguments, const std::string& install_problem = {});
