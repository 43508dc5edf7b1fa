#include "toolkit/gtk/modal_dialogs.h"

#include <algorithm>
#include <vector>

#include "toolkit/thread_check.h"

namespace ui {
namespace {

// The tracked dialogs, oldest first; thread 0 only.
std::vector<GtkWidget*>& OpenDialogs() {
  static std::vector<GtkWidget*> dialogs;
  return dialogs;
}

void Forget(GtkWidget* dialog, gpointer) {
  UI_REQUIRE_THREAD(kThreadUI);
  std::vector<GtkWidget*>& dialogs = OpenDialogs();
  dialogs.erase(std::remove(dialogs.begin(), dialogs.end(), dialog), dialogs.end());
}

// GTK drops the close request of a window while a dialog of its group holds the grab.
// Such a request first closes the open dialogs (as "cancel"), then reaches its window as
// usual. Every other event goes to GTK unchanged.
void OnEvent(GdkEvent* event, gpointer) {
  UI_REQUIRE_THREAD(kThreadUI);
  if (event->type == GDK_DELETE && !OpenDialogs().empty()) {
    GtkWidget* target = gtk_get_event_widget(event);
    GtkWidget* grab = gtk_grab_get_current();
    if (target && grab && gtk_widget_get_toplevel(grab) != target) CloseModalDialogs();
  }
  gtk_main_do_event(event);
}

}  // namespace

void TrackModalDialog(GtkWidget* dialog) {
  UI_REQUIRE_THREAD(kThreadUI);
  static const bool passes_close_requests = [] {
    gdk_event_handler_set(OnEvent, nullptr, nullptr);
    return true;
  }();
  (void)passes_close_requests;
  std::vector<GtkWidget*>& dialogs = OpenDialogs();
  if (!dialog || std::find(dialogs.begin(), dialogs.end(), dialog) != dialogs.end()) return;
  dialogs.push_back(dialog);
  g_signal_connect(dialog, "destroy", G_CALLBACK(Forget), nullptr);
}

void CloseModalDialogs() {
  UI_REQUIRE_THREAD(kThreadUI);
  // A destroy takes its dialog off the list, and may take others that go with it.
  const std::vector<GtkWidget*> open = OpenDialogs();
  for (auto it = open.rbegin(); it != open.rend(); ++it) {
    const std::vector<GtkWidget*>& still_open = OpenDialogs();
    if (std::find(still_open.begin(), still_open.end(), *it) != still_open.end()) gtk_widget_destroy(*it);
  }
}

std::size_t OpenModalDialogCount() {
  UI_REQUIRE_THREAD(kThreadUI);
  return OpenDialogs().size();
}

}  // namespace ui
