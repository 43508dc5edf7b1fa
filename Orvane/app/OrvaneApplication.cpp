#include "Orvane/app/OrvaneApplication.h"

#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "Orvane/app/CefForm.h"
#include "Orvane/app/data_root.h"
#include "Orvane/app/main_thread.h"
#include "Orvane/app/quit_watchdog.h"
#include "Orvane/browser/my_cef_client_app.h"
#include "Orvane/browser/scheme_handlers.h"
#include "Orvane/router/commands/device_bridge.h"
#include "Orvane/router/eJSRouteCmd.h"
#include "services/eWebRequest/eWebRequest.h"
#include "common/logging/logging.h"
#include "common/misctools/misctools.h"
#include "common/settings/settings.h"
#include "common/text/textcodec.h"
#include "platform/single_instance.h"
#include "toolkit/gtk/cef_manager.h"
#include "toolkit/gtk/modal_dialogs.h"
#include "toolkit/gtk/open_file_dialog.h"
#include "toolkit/gtk/ui_loop.h"
#include "toolkit/thread_check.h"

// The embedded resource archive (built from resources/ by orvane_resource_zip).
extern "C" const unsigned char kOrvaneResources[];
extern "C" const size_t kOrvaneResources_size;

namespace {

constexpr char kDefaultAlias[] = "lumoraaipf";
constexpr char kLanguageFile[] = "resources/lang/zh_CN.txt";
constexpr char kUnusableTempFolderMessage[] =
    "LumoraAiDev: the private temporary folder ${XDG_CACHE_HOME:-$HOME/.cache}/LumoraAiDev/Temp cannot be "
    "used (it must be a real folder of this user, closed to group and others); not starting.\n";

constexpr char kUnheardMessage[] =
    "LumoraAiDev: another instance with this alias runs and neither took this start nor ended; not starting.\n";
// How long a later start waits for a running instance that quits (it ends within its
// bound) or is still starting; the margin covers a loaded machine.
constexpr std::chrono::milliseconds kLaterStartWait = OrvaneApplication::kQuitBound + std::chrono::seconds(2);

gboolean OnQuitSignal(gpointer) {
  OrvaneApplication::Instance().RequestQuit();
  return G_SOURCE_CONTINUE;
}

constexpr int kQuitSignals[] = {SIGTERM, SIGINT};

// GLib's handlers of the quit signals (they wake the UI loop), in kQuitSignals' order;
// ours runs before them.
std::array<struct sigaction, std::size(kQuitSignals)>& LoopSignalHandlers() {
  static std::array<struct sigaction, std::size(kQuitSignals)> handlers {};
  return handlers;
}

// Async-signal-safe: arms the watchdog, then hands the signal on to GLib's handler.
void OnQuitSignalArrived(int signal_number, siginfo_t* info, void* context) {
  QuitWatchdog::Program().Arm(OrvaneApplication::kQuitBound);
  for (std::size_t i = 0; i < std::size(kQuitSignals); ++i) {
    if (kQuitSignals[i] != signal_number) continue;
    const struct sigaction& loop = LoopSignalHandlers()[i];
    if (loop.sa_flags & SA_SIGINFO) {
      loop.sa_sigaction(signal_number, info, context);
    } else if (loop.sa_handler != SIG_DFL && loop.sa_handler != SIG_IGN) {
      loop.sa_handler(signal_number);
    }
  }
}

void MakeMainWindow(const ui::LanguageFile& language, const bool& debug_console, const OwnPages& own_pages) {
  auto* window = new CefForm(language, debug_console, own_pages);
  window->Create();
  // Closing the window is a quit as a quit signal is, once the page has let it go.
  window->SetQuitRoad([] { OrvaneApplication::Instance().RequestQuit(); });
  OrvaneApplication::Instance().SetMainWindow(window, window->GetWeakFlag());
  window->Show();
}

}  // namespace

OrvaneApplication& OrvaneApplication::Instance() {
  static OrvaneApplication application;
  return application;
}

OrvaneApplication::~OrvaneApplication() { main_window_flag_.reset(); }

void OrvaneApplication::SetMainWindow(CefForm* window, std::weak_ptr<ui::WeakFlag> window_flag) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  main_window_ = window;
  main_window_flag_ = std::move(window_flag);
}

CefForm* OrvaneApplication::main_window() const {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  return main_window_flag_.expired() ? nullptr : main_window_;
}

bool OrvaneApplication::Relaunch(const std::vector<std::string>& arguments) const {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  // A window about to go must not take a start: the start would end with nothing shown.
  if (QuitHasBegun()) return false;
  if (close_asked_ && std::chrono::steady_clock::now() - *close_asked_ < kCloseAnswerBound) return false;
  if (relaunch_) relaunch_(arguments);
  return true;
}

void OrvaneApplication::NoteCloseAsked() {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  close_asked_ = std::chrono::steady_clock::now();
}

bool OrvaneApplication::QuitHasBegun() { return QuitWatchdog::Program().armed(); }

void OrvaneApplication::RequestQuit() {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  QuitWatchdog::Program().Arm(kQuitBound);
  if (quit_source_.stop_requested()) return;  // one quit: the window's close and a signal may both ask
  // The window goes before anything below can take time.
  if (CefForm* window = main_window()) window->Hide();
  quit_source_.request_stop();
  eWebRequest::get_mutable_instance().AbortTransfers();
  // Open dialogs are answered "cancel" first: while one holds the grab nothing else
  // could close, and an open page dialog keeps the page from leaving.
  ui::CloseModalDialogs();
  if (CefForm* window = main_window()) {
    window->Quit();
  } else {
    ui::CefManager::GetInstance()->PostQuitMessage(0);
  }
}

void InstallQuitSignalHandlers() {
  QuitWatchdog::Program();  // its thread exists before any signal can arm it
  for (std::size_t i = 0; i < std::size(kQuitSignals); ++i) {
    g_unix_signal_add(kQuitSignals[i], OnQuitSignal, nullptr);
    struct sigaction ours {};
    ours.sa_sigaction = OnQuitSignalArrived;
    ours.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigfillset(&ours.sa_mask);
    sigaction(kQuitSignals[i], &ours, &LoopSignalHandlers()[i]);
  }
}

ui::LanguageFile LoadProgramLanguage() {
  const ui::ResourceZip resources(kOrvaneResources, kOrvaneResources_size);
  return ui::LanguageFile(resources.ReadEntry(kLanguageFile).value_or(""));
}

std::string ZipWorkFolder(const std::string& work_folder, const std::string& alias) {
  return work_folder + (alias == kDefaultAlias ? "/zip_tmp" : "/zip_tmp_" + alias);
}

int RunApplication(const std::vector<std::string>& arguments, const std::string& install_problem) {
  // The work folder holds browser data, the log, the instance lock and the zip work folder
  // that start-up empties: never make it in whatever folder the program was started from.
  const std::string temp_folder = GetTempDirectory();
  if (temp_folder.empty()) {
    std::fputs(kUnusableTempFolderMessage, stderr);
    return 1;
  }

  bool debug_console = false;
  ui::LanguageFile language;
  // The bridge, permissions and local files belong to the pages of the archive found now.
  const OwnPages own_pages = OwnPages::OfProgram();
  MainThread main_thread([&] { MakeMainWindow(language, debug_console, own_pages); });
  language = LoadProgramLanguage();
  auto app = std::make_shared<MyCefClientApp>(own_pages);

  const std::string work_folder = FormatString("%sorvane_tmp", temp_folder.c_str());
  CreateDirectoryTree(work_folder);
  const std::string alias = ReadAliasSetting();
  const std::string cache_folder = FormatString("%s/cef_cache_%s", work_folder.c_str(), alias.c_str());
  CreateDirectoryTree(cache_folder);
  ui::CefManager* manager = ui::CefManager::GetInstance();
  manager->SetCachePath(cache_folder);

  // One instance per alias: a later start hands its arguments over and ends here. While
  // the running instance quits it refuses them; this start then waits until it has gone
  // and goes on as the first.
  platform::SingleInstance instance;
  switch (instance.AcquireOrHandOver(cache_folder, arguments, kLaterStartWait)) {
    case platform::SingleInstance::Role::kSecond:
      return 0;
    case platform::SingleInstance::Role::kUnheard:
      std::fputs(kUnheardMessage, stderr);
      return 0;
    case platform::SingleInstance::Role::kFirst:
    case platform::SingleInstance::Role::kFailed:
      break;
  }
  if (!manager->Initialize(FormatString("Orvane_%s", alias.c_str()), app)) return 0;

  const std::string zip_work_folder = ZipWorkFolder(work_folder, alias);
  DeleteDirectoryTree(zip_work_folder);
  CreateDirectoryTree(zip_work_folder);
  // The commands' context is wired here and nowhere else, before the window opens: the
  // folders (the data root settled now), the process's services, the device clients
  // manager's reports, the open-file dialog, the quit hook and the quit signal.
  eJSRouteCmd& router = eJSRouteCmd::get_mutable_instance();
  CommandContext& commands = router.context();
  const DataFolders data_folders = MakeDataFolders(SettleDataRoot(alias, DataRootSources::System()));
  commands.SetDataFolders(data_folders.data, data_folders.models, data_folders.assets);
  commands.SetZipWorkFolder(zip_work_folder);
  commands.SetServices(ProcessCommandServices());
  commands.SetFileDialog(std::make_shared<ui::GtkOpenFileDialog>());
  AttachDeviceBridge(router);
  // A forced update's hand-over ends the program through the orderly quit, within its own
  // bound even when the UI thread is busy.
  commands.SetQuitProgram([] {
    QuitWatchdog::Program().Arm(OrvaneApplication::kForcedUpdateQuitBound);
    ui::ThreadManager::PostTask(ui::kThreadUI, [] { OrvaneApplication::Instance().RequestQuit(); });
  });
  commands.SetQuitToken(OrvaneApplication::Instance().quit_token());

  debug_console = access(FormatString("%s_debug", GetAppDirectory().c_str()).c_str(), F_OK) == 0;
  if (debug_console) {
    SetLogConsoleEcho(true);
    manager->SetDeveloperExtras(true);
  }

  InitFileLogger(work_folder, FormatString("main_%d.txt", static_cast<int>(getpid())));
  ORV_LOG("main", "OrvaneApplication");
  if (!install_problem.empty()) ORV_LOG("error", "install recovery: %s", install_problem.c_str());

  manager->RegisterSchemeHandlerFactory("xpack", std::make_shared<XpackSchemeHandlerFactory>());
  manager->RegisterSchemeHandlerFactory("elocal", std::make_shared<ELocalSchemeHandlerFactory>(own_pages));

  {
    ui::UiMessageLoop loop(main_thread);
    instance.Listen([](std::vector<std::string> later_arguments, platform::SingleInstance::Answer answer) {
      // A quit under way is seen here at once, whatever keeps the UI thread busy.
      if (OrvaneApplication::QuitHasBegun()) return;
      ui::ThreadManager::PostTask(ui::kThreadUI, [later_arguments = std::move(later_arguments), answer] {
        if (OrvaneApplication::Instance().Relaunch(later_arguments)) answer.Accept();
      });
    });
    main_thread.Run([&loop] { loop.Run(); });
  }
  main_thread.DetachCurrentThread();
  manager->Shutdown();
  return 0;
}
