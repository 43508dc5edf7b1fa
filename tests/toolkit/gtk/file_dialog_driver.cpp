/*
 * Drives a file dialog from a 20 ms GLib timeout on the main loop. Each tick, Tick looks up the
 * top-level named "file_dialog" and waits while there is none. It starts a 30-second deadline the
 * first time a given dialog object appears, presses Cancel once that deadline passes, and
 * otherwise calls the step until the step returns true. The free helpers act on the dialog as a
 * user would, and most report progress so a step can call them again on later ticks.
 */
#include "tests/toolkit/gtk/file_dialog_driver.h"

#include <string>

#include "tests/toolkit/gtk/browser_fixture.h"

namespace gtk_test {

FileDialogDriver::FileDialogDriver(Step step) : step_(std::move(step)) {
  // `this` goes to GLib as the callback data, so the driver must outlive the source; the
  // destructor removes it.
  timer_ = g_timeout_add(20, &FileDialogDriver::Tick, this);
}

FileDialogDriver::~FileDialogDriver() {
  // Tick zeroes timer_ when it ends the source itself, so an already removed source is not removed
  // twice.
  if (timer_) g_source_remove(timer_);
}

gboolean FileDialogDriver::Tick(gpointer data) {
  auto* self = static_cast<FileDialogDriver*>(data);
  GtkWidget* dialog = BrowserFixture::FindToplevel("file_dialog");
  if (!dialog) return G_SOURCE_CONTINUE;
  // Each dialog gets its own time.
  if (!g_object_get_data(G_OBJECT(dialog), "driver-deadline-set")) {
    // The marker lives on the dialog object, so a later dialog, with no marker, restarts the
    // 30-second deadline.
    g_object_set_data(G_OBJECT(dialog), "driver-deadline-set", dialog);
    self->deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  }
  if (std::chrono::steady_clock::now() > self->deadline_) {
    // Ticking goes on after Cancel, and done_ stays false, so the test can tell a timeout from a
    // finished step.
    PressButton(dialog, GTK_RESPONSE_CANCEL);
    return G_SOURCE_CONTINUE;
  }
  if (!self->step_(dialog)) return G_SOURCE_CONTINUE;
  self->done_ = true;
  // Returning G_SOURCE_REMOVE makes GLib drop the source, so the id must not be used again.
  self->timer_ = 0;
  return G_SOURCE_REMOVE;
}

void PressButton(GtkWidget* dialog, int response) {
  GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
  if (button) gtk_button_clicked(GTK_BUTTON(button));
}

namespace {

GtkWidget* FindChooserWidget(GtkWidget* widget) {
  // Depth-first search that stops at the first file chooser widget found.
  if (GTK_IS_FILE_CHOOSER_WIDGET(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* it = children; it && !found; it = it->next) found = FindChooserWidget(GTK_WIDGET(it->data));
  g_list_free(children);
  return found;
}

}  // namespace

void TypeName(GtkWidget* dialog, const std::string& name) {
  // Emits the chooser widget's location-popup signal with the text, which opens the location entry
  // already filled in.
  if (GtkWidget* chooser = FindChooserWidget(dialog)) g_signal_emit_by_name(chooser, "location-popup", name.c_str());
}

bool ShowFolder(GtkWidget* dialog, const std::string& folder) {
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gchar* current = gtk_file_chooser_get_current_folder(chooser);
  // The chooser reports the folder without a trailing slash while callers pass one, so "/t/picks"
  // + "/" matches "/t/picks/".
  const bool there = current && folder == std::string(current) + "/";
  g_free(current);
  // Changing folder completes on later main-loop iterations, so this tick reports false.
  if (!there) gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  return there;
}

std::size_t SelectAllIn(GtkWidget* dialog, const std::string& folder) {
  if (!ShowFolder(dialog, folder)) return 0;
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // Rows not yet loaded are not selected, so the count can grow over several ticks.
  gtk_file_chooser_select_all(chooser);
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  const std::size_t count = g_slist_length(names);
  g_slist_free_full(names, g_free);
  return count;
}

}  // namespace gtk_test
