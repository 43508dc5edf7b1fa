/*
 * Shows a page's script dialog as a modal GTK dialog and carries the user's answer back to the
 * engine. ShowScriptDialog builds the window, takes a reference on the WebKitScriptDialog and puts
 * it, with the prompt's entry, in a heap DialogState that both handlers share. OnResponse stores
 * the answer and destroys the window. OnDestroy runs on every end, including a quit's
 * CloseModalDialogs. It closes the script dialog, drops the reference and frees the state, so the
 * answer must be set before that close.
 */
#include "toolkit/gtk/js_dialog.h"

#include "toolkit/gtk/modal_dialogs.h"
#include "toolkit/thread_check.h"

namespace ui {
namespace {

// Owned by the dialog's signal handlers; freed only in OnDestroy.
struct DialogState {
  WebKitScriptDialog* script;
  GtkWidget* entry;  // prompt only
};

void OnResponse(GtkDialog* dialog, gint response, gpointer data) {
  UI_REQUIRE_THREAD(kThreadUI);
  auto* state = static_cast<DialogState*>(data);
  // Any response but OK, such as a window-manager close, counts as refused: a confirm gets false
  // and a prompt's text is left unset.
  const bool accepted = response == GTK_RESPONSE_OK;
  switch (webkit_script_dialog_get_dialog_type(state->script)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(state->script, accepted);
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      if (accepted) webkit_script_dialog_prompt_set_text(state->script, gtk_entry_get_text(GTK_ENTRY(state->entry)));
      break;
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      break;
  }
  // The destroy leads to OnDestroy, which closes the script dialog after the answer above is
  // stored.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Runs once, however the dialog ends: the page gets its answer (or a cancel) here.
void OnDestroy(GtkWidget* dialog, gpointer data) {
  UI_REQUIRE_THREAD(kThreadUI);
  auto* state = static_cast<DialogState*>(data);
  // Disconnecting before the delete keeps any later signal of this dialog from reaching the freed
  // state.
  g_signal_handlers_disconnect_by_data(dialog, state);
  // Closing hands the stored answer, or none, to the page; only then may the reference go.
  webkit_script_dialog_close(state->script);
  webkit_script_dialog_unref(state->script);
  delete state;
}

}  // namespace

GtkWidget* ShowScriptDialog(WebKitWebView* view, WebKitScriptDialog* script, const std::string& title) {
  UI_REQUIRE_THREAD(kThreadUI);
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(script);
  GtkWidget* dialog = gtk_dialog_new();
  gtk_widget_set_name(dialog, "js_dialog");
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
  // While the view is in no shown window, the dialog stays free-standing and is not destroyed with
  // any parent.
  if (GTK_IS_WINDOW(toplevel) && gtk_widget_is_toplevel(toplevel)) {
    gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(toplevel));
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  }
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);

  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_container_set_border_width(GTK_CONTAINER(content), 12);
  gtk_box_set_spacing(GTK_BOX(content), 8);
  GtkWidget* label = gtk_label_new(webkit_script_dialog_get_message(script));
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
  gtk_label_set_selectable(GTK_LABEL(label), TRUE);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_box_pack_start(GTK_BOX(content), label, TRUE, TRUE, 0);

  // The reference keeps the script dialog alive after the engine's signal returns; OnDestroy
  // releases it.
  auto* state = new DialogState{webkit_script_dialog_ref(script), nullptr};
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    state->entry = gtk_entry_new();
    gtk_widget_set_name(state->entry, "js_dialog_entry");
    gtk_entry_set_text(GTK_ENTRY(state->entry), webkit_script_dialog_prompt_get_default_text(script));
    // With OK as the default response, Enter in the entry accepts the prompt.
    gtk_entry_set_activates_default(GTK_ENTRY(state->entry), TRUE);
    gtk_box_pack_start(GTK_BOX(content), state->entry, FALSE, FALSE, 0);
  }
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT) gtk_dialog_add_button(GTK_DIALOG(dialog), "取消", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "确定", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

  g_signal_connect(dialog, "response", G_CALLBACK(OnResponse), state);
  g_signal_connect(dialog, "destroy", G_CALLBACK(OnDestroy), state);
  // Tracking lets a quit destroy the dialog, which still answers the page through OnDestroy.
  TrackModalDialog(dialog);
  gtk_widget_show_all(dialog);
  return dialog;
}

}  // namespace ui
