#pragma once
// The update dialog's window on GTK 3: a fixed 323 x 457 window named "eMainWindow"
// without a window-manager frame, whose top 70 pixels are its caption holding "closebtn";
// long texts wrap or end in "..." instead of widening it. Built in code; every control the
// dialog addresses carries its name (gtk_widget_set_name) and is found by it. Texts of
// the layout come from the language file; colours and fonts from the theme's style sheet.
//
// UI thread (0) only: every public member and GTK handler checks it (the private builders
// run inside the checked constructor). The view owns its GTK window until Destroy() or its
// own destruction.

#include <gtk/gtk.h>

#include <map>
#include <string>

#include "toolkit/resources/resource_zip.h"
#include "updater/update_view.h"

class GtkUpdateView : public UpdateView {
 public:
  // `style_sheet`: CSS for the screen (the theme's shared styles); applied once per process.
  GtkUpdateView(const ui::LanguageFile& language, const std::string& style_sheet);
  ~GtkUpdateView() override;
  GtkUpdateView(const GtkUpdateView&) = delete;
  GtkUpdateView& operator=(const GtkUpdateView&) = delete;

  void SetHandlers(ClickHandler on_click, std::function<void()> on_close_request) override;
  void SelectPage(const std::string& tab, const std::string& page) override;
  void SetText(const std::string& control, const std::string& text) override;
  void SetTextColour(const std::string& control, const std::string& colour) override;
  void SetVisible(const std::string& control, bool visible) override;
  void SetProgress(const std::string& control, double percent) override;
  void SetTitle(const std::string& title) override;
  void SetTopmost(bool topmost) override;
  void ShowCentred() override;
  void HideContent() override;
  void Destroy() override;

  // The window, or null once destroyed.
  GtkWidget* window() const;
  // The named control, or null.
  GtkWidget* Find(const std::string& name) const;

 private:
  GtkWidget* Named(GtkWidget* widget, const char* name);
  GtkWidget* Button(const char* name, const std::string& text);
  GtkWidget* BuildCaption();
  GtkWidget* BuildOfferedPage(const ui::LanguageFile& language);
  GtkWidget* BuildCurrentPage(const ui::LanguageFile& language);

  static void OnClicked(GtkButton* button, gpointer self);
  static gboolean OnCaptionPressed(GtkWidget* caption, GdkEventButton* event, gpointer unused);
  static gboolean OnDeleteEvent(GtkWidget* window, GdkEvent* event, gpointer self);
  static void OnDestroyed(GtkWidget* window, gpointer self);

  GtkWidget* window_ = nullptr;
  GtkWidget* content_ = nullptr;
  std::map<std::string, GtkWidget*, std::less<>> controls_;
  ClickHandler on_click_;
  std::function<void()> on_close_request_;
};
