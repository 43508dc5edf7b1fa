#pragma once
// The main window: a frameless GTK window "CorvelAI" (1368 by 682) with its own
// 36-pixel caption bar (product title, a developer-tools button shown only with the
// debug marker, minimise, maximise/restore and close) above the browser control that
// shows the web application and the container of its developer tools. Every control
// carries its name (gtk_widget_set_name): "window_caption_bar", "page_title",
// "btn_dev_tool", "minbtn", "maxbtn", "restorebtn", "closebtn", "cef_control",
// "cef_control_dev".
//
// When it opens it ends stray copies of the annotation server and the map-markup tool,
// logs the data folders start-up settled, starts the annotation server and loads the start
// page from "ui.pack" beside the executable.
// Closing it ends both helper programs again, lets the page leave (its leave handlers
// run, within a bound) and then ends the UI loop. Once the page has agreed to close, the
// window takes the quit road it was given (the program's quit: the window unmapped at
// once, long work stopped), as a quit signal does. UI thread only: every member, and the
// GTK signal handlers, check it. The object deletes itself once its native window is gone.

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Orvane/browser/page_bridge.h"
#include "toolkit/cef_control.h"
#include "toolkit/gtk/cef_native_control.h"
#include "toolkit/resources/resource_zip.h"
#include "toolkit/weak_callback.h"

class CefForm : public ui::CefControlEvent, public ui::SupportWeakCallback {
 public:
  // `language` gives the window's texts and must outlive the window; `own_pages` are the
  // pages its page bridge serves.
  CefForm(const ui::LanguageFile& language, bool debug_console, OwnPages own_pages);
  ~CefForm() override;
  CefForm(const CefForm&) = delete;
  CefForm& operator=(const CefForm&) = delete;

  // Builds the native window and its controls (not shown yet).
  void Create();
  // Shows the window normally, then runs the init-window steps.
  void Show();
  // Closes the window as the user's close button does: the page's leave-page handler may
  // keep it open.
  void Close();
  // Unmaps the window at once (a quit has begun); it stays until Quit() has closed it.
  void Hide();
  // Closes the window for a quit: the page cannot keep it. Open modal dialogs hold GTK's
  // grab, so the caller closes them first (ui::CloseModalDialogs).
  void Quit();
  // What the user's close does once the page did not keep the window (the page agreed to
  // close, or no browser was open): the program's quit, which ends with Quit(). Unset, the
  // window just closes.
  void SetQuitRoad(std::function<void()> quit);

  GtkWidget* native_window() const;

 private:
  struct Signals;

  void OnInitWindow();
  // Ends the helper programs and closes the browsers; true while they are still closing
  // (the window is destroyed when the last one is gone), false when none was open.
  bool OnCloseHook(bool force);
  void OnFinalHook();
  void OnClick(GtkWidget* control);
  void ToggleDevTools();
  void OnRelaunch(const std::vector<std::string>& arguments);

  // Browser events.
  void OnLoadEnd(int http_status_code) override;
  void OnTitleChange(const std::string& title) override;
  bool OnBeforePopup(const std::string& target_url, bool user_gesture) override;
  void OnDevToolsStateChange(bool attached) override;
  void OnPageClosing() override;

  const ui::LanguageFile& language_;
  const bool debug_console_;
  GtkWidget* window_ = nullptr;
  GtkWidget* page_title_ = nullptr;
  GtkWidget* btn_dev_tool_ = nullptr;
  GtkWidget* maxbtn_ = nullptr;
  GtkWidget* restorebtn_ = nullptr;
  std::unique_ptr<ui::CefNativeControl> cef_control_;
  std::unique_ptr<ui::CefNativeControl> cef_control_dev_;
  PageBridge page_bridge_;  // registers the page's native functions once
  std::function<void()> quit_road_;
};
