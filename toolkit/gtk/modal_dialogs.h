#pragma once
// The program's open modal dialogs, so that quitting can close every one of them. A modal
// dialog holds GTK's grab, and while it does GTK drops the main window's close request:
// without this a quit signal would do nothing while, say, the page's alert is open. Once a
// dialog has been tracked, a close request of a window under the grab (the window manager's
// close of the main window while a file picker is open) closes the open dialogs first and
// then reaches its window. Thread 0 only: the functions below and the GTK handlers behind
// them check it.
//
// A dialog joins right after it is made and leaves by itself when it is destroyed:
//   GtkWidget* dialog = gtk_file_chooser_dialog_new(...);
//   ui::TrackModalDialog(dialog);
// CloseModalDialogs() destroys it without a response, so whatever the dialog answers
// must also be answered (as "cancel") when it is destroyed: its "destroy" handler does
// that, or gtk_dialog_run() returns GTK_RESPONSE_NONE.

#include <gtk/gtk.h>

#include <cstddef>

namespace ui {

void TrackModalDialog(GtkWidget* dialog);

// Destroys every tracked dialog, the newest first.
void CloseModalDialogs();

std::size_t OpenModalDialogCount();

}  // namespace ui
