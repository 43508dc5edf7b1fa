#pragma once
// The open-file dialog on GTK: a GtkFileChooserDialog (widget name "file_dialog"),
// transient for and modal over the window that holds the owner browser control, closed
// with that window. One GtkFileFilter per filter entry, its patterns made case-blind
// (CaseBlindPatterns); files only, local files only. The dialog's texts come from GTK's
// own translations. Only existing files are taken: a typed name of a file that does not
// exist keeps the dialog open.
//
// Thread 0 only: PickFiles and its GTK steps check it. PickFiles runs the dialog in a
// nested main loop (gtk_dialog_run), so tasks posted to thread 0 keep running; the dialog
// is destroyed before it returns. It is one of the modal dialogs a quit closes
// (modal_dialogs.h): then nothing is picked.

#include "toolkit/file_dialog.h"

namespace ui {

class GtkOpenFileDialog : public FileDialog {
 public:
  std::vector<std::string> PickFiles(CefControl* owner, const OpenFileOptions& options) override;
};

}  // namespace ui
