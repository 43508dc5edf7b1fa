#include "toolkit/gtk/open_file_dialog.h"

#include <gtk/gtk.h>

#include "toolkit/gtk/cef_native_control.h"
#include "toolkit/gtk/modal_dialogs.h"
#include "toolkit/thread_check.h"

namespace ui {
namespace {

// GTK's own translations of its file chooser's texts.
const char* GtkText(const char* text) { return g_dgettext("gtk30", text); }

// The shown window that holds the owner's browser, or null.
GtkWindow* OwnerWindow(CefControl* owner) {
  UI_REQUIRE_THREAD(kThreadUI);
  auto* native = dynamic_cast<CefNativeControl*>(owner);
  if (!native) return nullptr;
  GtkWidget* toplevel = gtk_widget_get_toplevel(native->widget());
  if (!GTK_IS_WINDOW(toplevel) || !gtk_widget_is_toplevel(toplevel)) return nullptr;
  return GTK_WINDOW(toplevel);
}

void AddFilters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  UI_REQUIRE_THREAD(kThreadUI);
  bool first = true;
  for (const FileFilter& entry : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, entry.description.c_str());
    for (const std::string& pattern : CaseBlindPatterns(entry.patterns)) {
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    if (first) gtk_file_chooser_set_filter(chooser, filter);
    first = false;
  }
}

// The chooser hands over a typed name as it is, whether or not such a file exists.
bool AllExistAsFiles(const std::vector<std::string>& paths) {
  if (paths.empty()) return false;
  for (const std::string& path : paths) {
    if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS) || g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) return false;
  }
  return true;
}

std::vector<std::string> PickedFiles(GtkFileChooser* chooser) {
  UI_REQUIRE_THREAD(kThreadUI);
  std::vector<std::string> paths;
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* it = names; it; it = it->next) paths.emplace_back(static_cast<const char*>(it->data));
  g_slist_free_full(names, g_free);
  return paths;
}

}  // namespace

std::vector<std::string> GtkOpenFileDialog::PickFiles(CefControl* owner, const OpenFileOptions& options) {
  UI_REQUIRE_THREAD(kThreadUI);
  GtkWidget* dialog = gtk_file_chooser_dialog_new(GtkText("Select a File"), OwnerWindow(owner),
                                                  GTK_FILE_CHOOSER_ACTION_OPEN,
                                                  GtkText("_Cancel"), GTK_RESPONSE_CANCEL,
                                                  GtkText("_Open"), GTK_RESPONSE_ACCEPT, nullptr);
  gtk_widget_set_name(dialog, "file_dialog");
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, options.multiple);
  AddFilters(chooser, options.filters);

  // A quit closes it as "cancel", as does the owner's window closing (it takes the dialog
  // with it).
  TrackModalDialog(dialog);
  bool destroyed = false;
  g_object_ref(dialog);
  const gulong handler = g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer flag) {
                                            *static_cast<bool*>(flag) = true;
                                          }),
                                          &destroyed);
  // The dialog stays open until only existing files are chosen, or it is cancelled.
  std::vector<std::string> paths;
  while (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT && !destroyed) {
    paths = PickedFiles(chooser);
    if (AllExistAsFiles(paths)) break;
    paths.clear();
  }
  // A destroy has already taken the dialog's handlers with it: only a live dialog still
  // holds the one to disconnect.
  if (!destroyed) {
    g_signal_handler_disconnect(dialog, handler);
    gtk_widget_destroy(dialog);
  }
  g_object_unref(dialog);
  return paths;
}

}  // namespace ui
