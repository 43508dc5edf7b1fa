#pragma once
// Plays the user of the open-file dialog "file_dialog" in window tests: while it lives,
// a timer on thread 0 hands the shown dialog to `step` until the step returns true
// (the step has pressed a button). A dialog still open 30 seconds after it was first
// seen is cancelled, so a failing test still ends.

#include <gtk/gtk.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace gtk_test {

class FileDialogDriver {
 public:
  using Step = std::function<bool(GtkWidget* dialog)>;

  explicit FileDialogDriver(Step step);
  ~FileDialogDriver();
  FileDialogDriver(const FileDialogDriver&) = delete;
  FileDialogDriver& operator=(const FileDialogDriver&) = delete;

  // True once the step has returned true.
  bool done() const { return done_; }

 private:
  static gboolean Tick(gpointer self);

  Step step_;
  std::chrono::steady_clock::time_point deadline_;
  guint timer_ = 0;
  bool done_ = false;
};

// Presses the dialog's button for `response` as the user would.
void PressButton(GtkWidget* dialog, int response);

// Types `name` into the dialog's location field (as the user does after Ctrl+L); Open
// then takes what is typed.
void TypeName(GtkWidget* dialog, const std::string& name);

// Shows `folder` in the dialog; true once it is shown. Call again on later ticks.
bool ShowFolder(GtkWidget* dialog, const std::string& folder);

// Selects every file the dialog shows in `folder` (multiple selection); returns how many
// files are selected now. The folder loads in the background: call again on later ticks.
std::size_t SelectAllIn(GtkWidget* dialog, const std::string& folder);

}  // namespace gtk_test
