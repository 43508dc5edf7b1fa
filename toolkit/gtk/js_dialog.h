#pragma once
// The page's JavaScript dialogs (alert, confirm, prompt, leave-page) shown as our own
// GTK dialog with the program's title instead of the engine's. The dialog does not
// block thread 0: the page waits until the user answers. Its widget name is
// "js_dialog" (the prompt's entry "js_dialog_entry"), so tests can find it. It is one of
// the modal dialogs a quit closes (modal_dialogs.h). Thread 0 only (checked).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace ui {

// Shows `dialog` for `view`; returns the dialog window. Answering or destroying it
// finishes the page's dialog (destroying counts as "cancel").
GtkWidget* ShowScriptDialog(WebKitWebView* view, WebKitScriptDialog* dialog, const std::string& title);

}  // namespace ui
