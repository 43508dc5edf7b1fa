#include "Orvane/app/CefForm.h"

#include <system_error>
#include <thread>
#include <utility>

#include "Orvane/app/OrvaneApplication.h"
#include "Orvane/app/annotation_server.h"
#include "Orvane/browser/scheme_url.h"
#include "Orvane/packing/package_builder.h"
#include "Orvane/router/client_info.h"
#include "Orvane/router/eJSRouteCmd.h"
#include "Orvane/store/download_staging.h"
#include "common/logging/logging.h"
#include "common/misctools/misctools.h"
#include "common/text/log_text.h"
#include "toolkit/gtk/cef_manager.h"
#include "toolkit/thread.h"
#include "toolkit/thread_check.h"

namespace {

constexpr int kWindowWidth = 1368;
constexpr int kWindowHeight = 682;
constexpr char kWindowName[] = "CorvelAI";

// A later start may hand over a URL; only these schemes are loaded.
bool IsRelaunchUrl(const std::string& url) {
  for (const char* scheme : {"http", "https", "xpack", "elocal"}) {
    if (IsUrlOfScheme(url, scheme)) return true;
  }
  return false;
}

void EndHelperPrograms() {
  KillProcessesByName(kAnnotationServerName);
  KillProcessesByName(kMarkupToolName);
}

// The caption bar keeps its own height whatever the desktop theme gives title bars;
// below it the browser sits on white.
constexpr char kWindowStyle[] =
    "#window_caption_bar { min-height: 36px; padding: 0; }"
    "#window_caption_bar button { min-height: 28px; min-width: 28px; padding: 0; margin: 0 2px; }"
    "#cef_control, #cef_control_dev { background-color: #ffffff; }";

void ApplyWindowStyle() {
  static GtkCssProvider* provider = [] {
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kWindowStyle, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    return css;
  }();
  (void)provider;
}

GtkWidget* CaptionButton(const char* name, const char* icon) {
  GtkWidget* button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_MENU);
  gtk_widget_set_name(button, name);
  gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
  gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
  gtk_widget_set_can_focus(button, FALSE);
  return button;
}

}  // namespace

// GTK signal handlers; `data` is the window object.
struct CefForm::Signals {
  static void Clicked(GtkWidget* button, gpointer data) {
    UI_REQUIRE_THREAD(ui::kThreadUI);
    static_cast<CefForm*>(data)->OnClick(button);
  }

  static gboolean Delete(GtkWidget*, GdkEvent*, gpointer data) {
    UI_REQUIRE_THREAD(ui::kThreadUI);
    // The window stays while its browsers close; it goes when the last one is gone.
    return static_cast<CefForm*>(data)->OnCloseHook(false) ? TRUE : FALSE;
  }

  static void Destroyed(GtkWidget*, gpointer data) {
    UI_REQUIRE_THREAD(ui::kThreadUI);
    static_cast<CefForm*>(data)->OnFinalHook();
  }

  static gboolean StateChanged(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    UI_REQUIRE_THREAD(ui::kThreadUI);
    auto* self = static_cast<CefForm*>(data);
    const bool maximized = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
    gtk_widget_set_visible(self->maxbtn_, !maximized);
    gtk_widget_set_visible(self->restorebtn_, maximized);
    return FALSE;
  }
};

CefForm::CefForm(const ui::LanguageFile& language, bool debug_console, OwnPages own_pages)
    : language_(language), debug_console_(debug_console), page_bridge_(std::move(own_pages)) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
}

CefForm::~CefForm() {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  // The controls' widgets went with the window; the controls release what is left.
  cef_control_dev_.reset();
  cef_control_.reset();
}

void CefForm::SetQuitRoad(std::function<void()> quit) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  quit_road_ = std::move(quit);
}

GtkWidget* CefForm::native_window() const {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  return window_;
}

void CefForm::Create() {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  ApplyWindowStyle();
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window_, kWindowName);
  gtk_window_set_title(GTK_WINDOW(window_), kWindowName);
  gtk_window_set_default_size(GTK_WINDOW(window_), kWindowWidth, kWindowHeight);

  // Our own caption bar in place of the window manager's frame.
  GtkWidget* caption = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_name(caption, "window_caption_bar");
  page_title_ = gtk_label_new(language_.GetText("STRID_AI_PLATFORM").c_str());
  gtk_widget_set_name(page_title_, "page_title");
  gtk_widget_set_margin_start(page_title_, 12);
  gtk_box_pack_start(GTK_BOX(caption), page_title_, FALSE, FALSE, 0);

  btn_dev_tool_ = CaptionButton("btn_dev_tool", "applications-engineering-symbolic");
  gtk_widget_set_tooltip_text(btn_dev_tool_, language_.GetText("STRID_DEV_TOOL").c_str());
  GtkWidget* minbtn = CaptionButton("minbtn", "window-minimize-symbolic");
  maxbtn_ = CaptionButton("maxbtn", "window-maximize-symbolic");
  restorebtn_ = CaptionButton("restorebtn", "window-restore-symbolic");
  GtkWidget* closebtn = CaptionButton("closebtn", "window-close-symbolic");
  for (GtkWidget* hidden : {btn_dev_tool_, restorebtn_}) gtk_widget_set_no_show_all(hidden, TRUE);
  for (GtkWidget* button : {closebtn, restorebtn_, maxbtn_, minbtn, btn_dev_tool_}) {
    gtk_box_pack_end(GTK_BOX(caption), button, FALSE, FALSE, 0);
    g_signal_connect(button, "clicked", G_CALLBACK(Signals::Clicked), this);
  }
  gtk_window_set_titlebar(GTK_WINDOW(window_), caption);

  // Below the caption: the browser, and beside it the developer tools when shown.
  cef_control_ = std::make_unique<ui::CefNativeControl>();
  cef_control_dev_ = std::make_unique<ui::CefNativeControl>();
  gtk_widget_set_name(cef_control_->widget(), "cef_control");
  gtk_widget_set_name(cef_control_dev_->widget(), "cef_control_dev");
  gtk_widget_set_no_show_all(cef_control_dev_->widget(), TRUE);
  GtkWidget* body = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_box_pack_start(GTK_BOX(body), cef_control_->widget(), TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(body), cef_control_dev_->widget(), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), body);

  g_signal_connect(window_, "delete-event", G_CALLBACK(Signals::Delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(Signals::Destroyed), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(Signals::StateChanged), this);
}

void CefForm::Show() {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  gtk_widget_show_all(window_);
  OnInitWindow();
}

void CefForm::Close() {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  if (window_) gtk_window_close(GTK_WINDOW(window_));
}

void CefForm::Hide() {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  if (!window_) return;
  gtk_widget_hide(window_);
  gdk_display_flush(gtk_widget_get_display(window_));
}

void CefForm::Quit() {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  if (window_ && !OnCloseHook(true)) gtk_widget_destroy(window_);
}

void CefForm::OnInitWindow() {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  EndHelperPrograms();

  cef_control_->SetEventSink(this);
  gtk_widget_hide(cef_control_dev_->widget());
  gtk_widget_set_visible(btn_dev_tool_, debug_console_);
  OrvaneApplication::Instance().SetRelaunchCallback(
      ToWeakCallback([this](const std::vector<std::string>& arguments) { OnRelaunch(arguments); }));

  // Start-up settled the data root and wired its folders into the commands' context.
  const CommandContext& commands = eJSRouteCmd::get_mutable_instance().context();
  // What killed runs left of their downloads goes before a download of this run completes
  // (completions run on the same thread); what other running instances own stays.
  ui::ThreadManager::PostTask(ui::kThreadNetwork, [temp_folder = GetTempDirectory(), data_folder = commands.data_folder()] {
    if (const std::size_t removed = RemoveDownloadLeftovers(temp_folder, data_folder)) {
      ORV_LOG("main", "removed %zu leftovers of killed downloads", removed);
    }
  });
  // What killed runs left of their packages goes on a thread of its own: no work waits for it.
  try {
    std::thread([temp_folder = GetTempDirectory()] {
      if (const std::size_t removed = RemovePackingLeftovers(temp_folder)) {
        ORV_LOG("main", "removed %zu leftovers of killed packages", removed);
      }
    }).detach();
  } catch (const std::system_error& error) {
    ORV_LOG("error", "leftovers of killed packages stay: %s", error.what());
  }
  ORV_LOG("main", "project_path: %s, model_path: %s", PathForLog(commands.data_folder()).c_str(),
          PathForLog(commands.models_folder()).c_str());

  const std::string app_folder = GetAppDirectory();
  const std::string start_url = SchemeUrlForPath("xpack", app_folder + "ui.pack/html/index.html");
  std::thread([app_folder] { StartOstrelvan(app_folder); }).detach();
  cef_control_->LoadURL(start_url);
}

bool CefForm::OnCloseHook(bool force) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  EndHelperPrograms();
  // Each page runs its leave handlers before its view goes; the window then follows.
  const bool closing = ui::CefManager::GetInstance()->CloseAllBrowsers(force, ToWeakCallback([this] {
    if (window_) gtk_widget_destroy(window_);
  }));
  // The page is asked first; until it lets the window go a later start is not taken.
  if (closing && !force) OrvaneApplication::Instance().NoteCloseAsked();
  if (closing || force || !quit_road_) return closing;
  // No page can keep the window: it goes now, by the quit road, which destroys it.
  quit_road_();
  return true;
}

// The page let the window go: from here the close is the program's quit.
void CefForm::OnPageClosing() {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  if (quit_road_) quit_road_();
}

void CefForm::OnFinalHook() {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  window_ = nullptr;
  ui::CefManager::GetInstance()->PostQuitMessage(0);
  // The widgets are still being torn down: delete the object once that is over.
  ui::ThreadManager::PostTask(ui::kThreadUI, [this] { delete this; });
}

void CefForm::OnClick(GtkWidget* control) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  const std::string name = gtk_widget_get_name(control);
  if (name == "btn_dev_tool") {
    ToggleDevTools();
  } else if (name == "minbtn") {
    gtk_window_iconify(GTK_WINDOW(window_));
  } else if (name == "maxbtn") {
    gtk_window_maximize(GTK_WINDOW(window_));
  } else if (name == "restorebtn") {
    gtk_window_unmaximize(GTK_WINDOW(window_));
  } else if (name == "closebtn") {
    Close();
  }
}

void CefForm::ToggleDevTools() {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  if (!cef_control_->IsAttachedDevTools()) {
    gtk_widget_show(cef_control_dev_->widget());
    if (!cef_control_->AttachDevTools(cef_control_dev_.get())) gtk_widget_hide(cef_control_dev_->widget());
  } else {
    cef_control_->DettachDevTools();
    gtk_widget_hide(cef_control_dev_->widget());
  }
}

void CefForm::OnDevToolsStateChange(bool attached) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  gtk_widget_set_visible(cef_control_dev_->widget(), attached);
}

void CefForm::OnRelaunch(const std::vector<std::string>& arguments) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  if (window_) gtk_window_present(GTK_WINDOW(window_));
  if (arguments.empty() || !IsRelaunchUrl(arguments.front())) return;
  cef_control_->LoadURL(arguments.front());
  cef_control_->SetFocus();
}

void CefForm::OnLoadEnd(int) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  page_bridge_.OnLoadEnd(cef_control_.get());
}

// The caption keeps the product title whatever the page calls itself.
void CefForm::OnTitleChange(const std::string&) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
}

// A new window asked for by the user loads in this browser; one opened by a script
// on its own does not open at all.
bool CefForm::OnBeforePopup(const std::string& target_url, bool user_gesture) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  if (user_gesture && !target_url.empty()) cef_control_->LoadURL(target_url);
  return false;
}
