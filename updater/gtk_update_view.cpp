/*
 * Builds the update dialog's widgets in code and serves the UpdateView calls by finding controls
 * by name. Named records each addressable widget in controls_ under the name it gives GTK. Those
 * names also identify buttons in OnClicked and choose children of the two stacks "update_tb" and
 * "update_tab". Find returns nothing once window_ is null, so every setter does nothing after
 * Destroy or after GTK destroyed the window. The constructor does not show the window; SetTopmost
 * or ShowCentred does, and clicks and close requests reach the handlers given to SetHandlers.
 */
#include "updater/gtk_update_view.h"

#include <algorithm>

#include "toolkit/thread_check.h"

namespace {

constexpr char kWindowName[] = "eMainWindow";
constexpr int kWindowWidth = 323;
constexpr int kWindowHeight = 457;
// Height reserved for the caption strip; kChoiceHeight below is the least height of the
// "update_tab" step stack.
constexpr int kCaptionHeight = 70;
constexpr int kChoiceHeight = 70;
// Every class SetTextColour takes off before adding the requested colour.
constexpr const char* kColours[] = {"black", "red"};

void ApplyStyleSheet(const std::string& style_sheet) {
  static bool applied = false;
  // The flag is set only by a non-empty sheet, so a later view with a sheet still applies one;
  // after that no further sheet is applied in this process.
  if (applied || style_sheet.empty()) return;
  applied = true;
  GtkCssProvider* css = gtk_css_provider_new();
  // A null error pointer: a sheet that fails to parse is not reported.
  gtk_css_provider_load_from_data(css, style_sheet.c_str(), static_cast<gssize>(style_sheet.size()), nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The screen holds its own reference to the provider, so dropping this one leaves the styles in
  // place.
  g_object_unref(css);
}

GtkWidget* Box(GtkOrientation orientation, int spacing) { return gtk_box_new(orientation, spacing); }

// A label that wraps at the width the layout gives it and never asks for more: its
// natural width is one character, so long texts cannot widen the dialog.
GtkWidget* TextLabel(const std::string& text) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 1);
  return label;
}

// A label of one line that ends in "..." when its text is longer than the dialog is wide.
GtkWidget* LineLabel(const std::string& text) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
  // With ellipsizing on, a natural width of one character lets the label shrink to the dialog's
  // width instead of widening it.
  gtk_label_set_max_width_chars(GTK_LABEL(label), 1);
  return label;
}

// A wrapping label of at most `lines` lines; the last one ends in "..." when needed.
GtkWidget* ShortLabel(const std::string& text, int lines) {
  GtkWidget* label = TextLabel(text);
  gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
  // The line limit works together with the ellipsizing set just above.
  gtk_label_set_lines(GTK_LABEL(label), lines);
  return label;
}

}  // namespace

GtkUpdateView::GtkUpdateView(const ui::LanguageFile& language, const std::string& style_sheet) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  // Applied before any widget exists, so each widget is styled from the start.
  ApplyStyleSheet(style_sheet);
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window_, kWindowName);
  // The layout draws its own caption inside its 323 x 457: no frame of the window manager.
  gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window_), kWindowWidth, kWindowHeight);
  gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  gtk_window_set_icon_name(GTK_WINDOW(window_), "system-software-update");

  GtkWidget* layout = Box(GTK_ORIENTATION_VERTICAL, 0);
  // The size comes from this inner box, since the window itself is not resizable.
  gtk_widget_set_size_request(layout, kWindowWidth, kWindowHeight);
  gtk_box_pack_start(GTK_BOX(layout), BuildCaption(), FALSE, FALSE, 0);
  // Page stack: "upactoin" is added first and stays visible until SelectPage picks "uprealdy".
  GtkWidget* pages = Named(gtk_stack_new(), "update_tb");
  gtk_stack_add_named(GTK_STACK(pages), BuildOfferedPage(language), "upactoin");
  gtk_stack_add_named(GTK_STACK(pages), BuildCurrentPage(language), "uprealdy");
  gtk_box_pack_start(GTK_BOX(layout), pages, TRUE, TRUE, 0);
  // HideContent hides only this stack, so the caption with its close button stays.
  content_ = pages;
  gtk_container_add(GTK_CONTAINER(window_), layout);

  // The window manager's close goes to the close request instead of destroying the window at once;
  // "destroy", from any source, clears window_.
  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDeleteEvent), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(OnDestroyed), this);
  // Only the layout is shown here; show_all skips the retry button because it is marked
  // no_show_all.
  gtk_widget_show_all(layout);
}

GtkUpdateView::~GtkUpdateView() {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  // Does nothing if an earlier Destroy or GTK already destroyed the window.
  Destroy();
}

GtkWidget* GtkUpdateView::window() const {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  return window_;
}

GtkWidget* GtkUpdateView::Named(GtkWidget* widget, const char* name) {
  gtk_widget_set_name(widget, name);
  // A name used twice keeps only the last widget in controls_.
  controls_[name] = widget;
  return widget;
}

GtkWidget* GtkUpdateView::Button(const char* name, const std::string& text) {
  GtkWidget* button = Named(gtk_button_new_with_label(text.c_str()), name);
  // The widget name is also the identifier OnClicked passes to the click handler.
  g_signal_connect(button, "clicked", G_CALLBACK(OnClicked), this);
  return button;
}

GtkWidget* GtkUpdateView::BuildCaption() {
  // An event box, so that dragging the caption moves the frameless window.
  GtkWidget* caption = gtk_event_box_new();
  // Named for the style sheet but not registered, so Find never returns the caption.
  gtk_widget_set_name(caption, "caption");
  gtk_widget_set_size_request(caption, -1, kCaptionHeight);
  // No user data: the handler reaches the window through the caption's toplevel.
  g_signal_connect(caption, "button-press-event", G_CALLBACK(OnCaptionPressed), nullptr);
  GtkWidget* row = Box(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_container_add(GTK_CONTAINER(caption), row);
  // Its name makes OnClicked send it to the close request instead of the click handler.
  GtkWidget* close = Named(gtk_button_new_from_icon_name("window-close-symbolic", GTK_ICON_SIZE_MENU), "closebtn");
  gtk_button_set_relief(GTK_BUTTON(close), GTK_RELIEF_NONE);
  gtk_widget_set_valign(close, GTK_ALIGN_START);
  gtk_widget_set_can_focus(close, FALSE);
  g_signal_connect(close, "clicked", G_CALLBACK(OnClicked), this);
  gtk_box_pack_end(GTK_BOX(row), close, FALSE, FALSE, 0);
  return caption;
}

GtkWidget* GtkUpdateView::BuildOfferedPage(const ui::LanguageFile& language) {
  GtkWidget* page = Named(Box(GTK_ORIENTATION_VERTICAL, 8), "upactoin");
  GtkWidget* heading = ShortLabel(language.GetText("STRID_APPEAR_VERSION"), 2);
  gtk_style_context_add_class(gtk_widget_get_style_context(heading), "heading");
  gtk_box_pack_start(GTK_BOX(page), heading, FALSE, FALSE, 0);
  // Empty until MainWindow fills in the version and size texts.
  gtk_box_pack_start(GTK_BOX(page), Named(LineLabel(""), "newver"), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(page), Named(LineLabel(""), "versize"), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(page), LineLabel(language.GetText("STRID_UPDATE_MEMO")), FALSE, FALSE, 0);

  GtkWidget* memo = Named(gtk_text_view_new(), "update_memo");
  gtk_text_view_set_editable(GTK_TEXT_VIEW(memo), FALSE);
  gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(memo), FALSE);
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(memo), GTK_WRAP_WORD_CHAR);
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  // No horizontal scrolling, so the memo wraps within the dialog's width.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_container_add(GTK_CONTAINER(scroller), memo);
  gtk_box_pack_start(GTK_BOX(page), scroller, TRUE, TRUE, 0);

  GtkWidget* choice = Named(Box(GTK_ORIENTATION_HORIZONTAL, 12), "update_sel");
  gtk_widget_set_halign(choice, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(choice, GTK_ALIGN_CENTER);
  gtk_box_pack_start(GTK_BOX(choice), Button("updatenow", language.GetText("STRID_UPDATE_NOW")), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(choice), Button("skipupdate", language.GetText("STRID_UPDATE_SKIP")), FALSE, FALSE, 0);

  GtkWidget* detail = Named(Box(GTK_ORIENTATION_VERTICAL, 6), "update_detail");
  gtk_box_pack_start(GTK_BOX(detail), Named(gtk_progress_bar_new(), "fileprogress"), FALSE, FALSE, 0);
  GtkWidget* status = Box(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_box_pack_start(GTK_BOX(status), Named(ShortLabel("", 2), "lab_detail"), TRUE, TRUE, 0);
  GtkWidget* retry = Button("retray", language.GetText("STRID_RETRAY"));
  // Stays hidden through show_all until SetVisible("retray", true) after a failed download.
  gtk_widget_set_no_show_all(retry, TRUE);
  gtk_box_pack_end(GTK_BOX(status), retry, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(detail), status, FALSE, FALSE, 0);

  GtkWidget* finished = Named(Box(GTK_ORIENTATION_HORIZONTAL, 12), "update_fin");
  gtk_widget_set_valign(finished, GTK_ALIGN_CENTER);
  gtk_box_pack_start(GTK_BOX(finished), LineLabel(language.GetText("STRID_UPDATA_SUCC")), TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(finished), Button("launch", language.GetText("STRID_UPDATE_OK")), FALSE, FALSE, 0);

  // Step stack: "update_sel" is added first and is the visible step until SelectPage changes it.
  GtkWidget* steps = Named(gtk_stack_new(), "update_tab");
  gtk_widget_set_size_request(steps, -1, kChoiceHeight);
  gtk_stack_add_named(GTK_STACK(steps), choice, "update_sel");
  gtk_stack_add_named(GTK_STACK(steps), detail, "update_detail");
  gtk_stack_add_named(GTK_STACK(steps), finished, "update_fin");
  gtk_box_pack_end(GTK_BOX(page), steps, FALSE, FALSE, 0);
  return page;
}

GtkWidget* GtkUpdateView::BuildCurrentPage(const ui::LanguageFile& language) {
  GtkWidget* page = Named(Box(GTK_ORIENTATION_VERTICAL, 12), "uprealdy");
  gtk_widget_set_valign(page, GTK_ALIGN_CENTER);
  GtkWidget* label = ShortLabel(language.GetText("STRID_ALLREADY"), 3);
  gtk_label_set_xalign(GTK_LABEL(label), 0.5);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  gtk_box_pack_start(GTK_BOX(page), label, FALSE, FALSE, 0);
  GtkWidget* ok = Button("close_now", language.GetText("STRING_OK"));
  gtk_widget_set_halign(ok, GTK_ALIGN_CENTER);
  gtk_box_pack_start(GTK_BOX(page), ok, FALSE, FALSE, 0);
  return page;
}

void GtkUpdateView::SetHandlers(ClickHandler on_click, std::function<void()> on_close_request) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  on_click_ = std::move(on_click);
  on_close_request_ = std::move(on_close_request);
}

GtkWidget* GtkUpdateView::Find(const std::string& name) const {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  // Destroying the window destroys its widgets, while the map still holds their pointers; this
  // check keeps calls from reaching them.
  if (!window_) return nullptr;
  const auto it = controls_.find(name);
  return it == controls_.end() ? nullptr : it->second;
}

void GtkUpdateView::SelectPage(const std::string& tab, const std::string& page) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  GtkWidget* stack = Find(tab);
  // A name that does not refer to a stack is ignored.
  if (stack && GTK_IS_STACK(stack)) gtk_stack_set_visible_child_name(GTK_STACK(stack), page.c_str());
}

void GtkUpdateView::SetText(const std::string& control, const std::string& text) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  GtkWidget* widget = Find(control);
  if (!widget) return;
  // Labels, text views and buttons take text; any other widget is left unchanged.
  if (GTK_IS_LABEL(widget)) {
    gtk_label_set_text(GTK_LABEL(widget), text.c_str());
  } else if (GTK_IS_TEXT_VIEW(widget)) {
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget)), text.c_str(),
                             static_cast<gint>(text.size()));
  } else if (GTK_IS_BUTTON(widget)) {
    gtk_button_set_label(GTK_BUTTON(widget), text.c_str());
  }
}

void GtkUpdateView::SetTextColour(const std::string& control, const std::string& colour) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  GtkWidget* widget = Find(control);
  if (!widget) return;
  GtkStyleContext* style = gtk_widget_get_style_context(widget);
  for (const char* known : kColours) gtk_style_context_remove_class(style, known);
  gtk_style_context_add_class(style, colour.c_str());
}

void GtkUpdateView::SetVisible(const std::string& control, bool visible) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  if (GtkWidget* widget = Find(control)) gtk_widget_set_visible(widget, visible);
}

void GtkUpdateView::SetProgress(const std::string& control, double percent) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  GtkWidget* widget = Find(control);
  // Clamped before scaling: 42.5 gives a fraction of 0.425, 150 gives 1.0, and a negative value
  // gives 0.
  if (widget && GTK_IS_PROGRESS_BAR(widget))
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(widget), std::clamp(percent, 0.0, 100.0) / 100.0);
}

void GtkUpdateView::SetTitle(const std::string& title) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  if (window_) gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
}

void GtkUpdateView::SetTopmost(bool topmost) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  if (!window_) return;
  gtk_window_set_keep_above(GTK_WINDOW(window_), topmost);
  // Showing here is what first puts the window on screen, from InitWindow.
  gtk_widget_show(window_);
}

void GtkUpdateView::ShowCentred() {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  if (!window_) return;
  GdkRectangle area {};
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkWindow* own = gtk_widget_get_window(window_);
  // Uses the monitor holding the window once it is realized, otherwise the primary one, otherwise
  // the first.
  GdkMonitor* monitor = own ? gdk_display_get_monitor_at_window(display, own) : gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) {
    gdk_monitor_get_workarea(monitor, &area);
    int width = kWindowWidth;
    int height = kWindowHeight;
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    // Example: a 1920 x 1080 work area at 0,0 and a 323 x 457 window put the window at 798, 311.
    gtk_window_move(GTK_WINDOW(window_), area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
  }
  gtk_window_present(GTK_WINDOW(window_));
}

void GtkUpdateView::HideContent() {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  if (window_) gtk_widget_hide(content_);
}

void GtkUpdateView::Destroy() {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  if (!window_) return;
  GtkWidget* window = window_;
  // Cleared before destroying, so the destroy handler and any calls it triggers find the view
  // already closed.
  window_ = nullptr;
  gtk_widget_destroy(window);
}

void GtkUpdateView::OnClicked(GtkButton* button, gpointer self) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  auto* view = static_cast<GtkUpdateView*>(self);
  const std::string name = gtk_widget_get_name(GTK_WIDGET(button));
  if (name == "closebtn") {
    if (view->on_close_request_) view->on_close_request_();
  } else if (view->on_click_) {
    view->on_click_(name);
  }
}

gboolean GtkUpdateView::OnCaptionPressed(GtkWidget* caption, GdkEventButton* event, gpointer) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  // Only a single press of the primary button starts a drag; other events go on to other handlers.
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
  gtk_window_begin_move_drag(GTK_WINDOW(gtk_widget_get_toplevel(caption)), static_cast<int>(event->button),
                             static_cast<int>(event->x_root), static_cast<int>(event->y_root), event->time);
  return TRUE;
}

gboolean GtkUpdateView::OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  auto* view = static_cast<GtkUpdateView*>(self);
  if (view->on_close_request_) view->on_close_request_();
  return TRUE;  // the dialog closes itself once its closing is done
}

void GtkUpdateView::OnDestroyed(GtkWidget*, gpointer self) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  // Runs however the window is destroyed, so later setters and Find see it gone.
  static_cast<GtkUpdateView*>(self)->window_ = nullptr;
}
