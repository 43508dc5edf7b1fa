#pragma once
// The update dialog's window as its logic (MainWindow) sees it: controls addressed by
// their names, as the dialog's layout names them:
//   "update_tb"   pages "upactoin" (an update is offered) and "uprealdy" (nothing to do)
//   "update_tab"  pages "update_sel", "update_detail" and "update_fin" inside "upactoin"
//   labels "newver", "versize", "lab_detail"; the release notes "update_memo";
//   the progress bar "fileprogress" (0 to 100); buttons "updatenow", "skipupdate",
//   "retray", "launch", "close_now" and the caption's "closebtn".
// Two implementations: the GTK window (GtkUpdateView) and a recording fake in the tests.
// UI thread only (GtkUpdateView checks it). The view reports clicks and close requests to
// the handlers it is given.

#include <functional>
#include <string>

class UpdateView {
 public:
  // The name of the clicked button.
  using ClickHandler = std::function<void(const std::string& button)>;

  virtual ~UpdateView() = default;

  // Called for every click of a named button and for every close request of the window
  // (the caption's close button, the window manager's close).
  virtual void SetHandlers(ClickHandler on_click, std::function<void()> on_close_request) = 0;

  virtual void SelectPage(const std::string& tab, const std::string& page) = 0;
  virtual void SetText(const std::string& control, const std::string& text) = 0;
  // One of the theme's colours: "black" or "red".
  virtual void SetTextColour(const std::string& control, const std::string& colour) = 0;
  virtual void SetVisible(const std::string& control, bool visible) = 0;
  virtual void SetProgress(const std::string& control, double percent) = 0;
  virtual void SetTitle(const std::string& title) = 0;

  // Keeps the window above others (or no longer).
  virtual void SetTopmost(bool topmost) = 0;
  // Shows the window with the focus, centred on its screen.
  virtual void ShowCentred() = 0;
  // Closing: hides the window's content.
  virtual void HideContent() = 0;
  // Closes the window for good; later calls change nothing.
  virtual void Destroy() = 0;
};
