#include "updater/updater_app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "common/install/package_install.h"
#include "services/eWebRequest/eWebRequest.h"
#include "toolkit/gtk/ui_loop.h"
#include "toolkit/thread_check.h"
#include "updater/MainWindow.h"
#include "updater/gtk_update_view.h"
#include "updater/hand_over.h"
#include "updater/install_steps.h"
#include "updater/command_line.h"
#include "updater/language_text.h"

namespace {

using namespace std::chrono_literals;

constexpr char kStyleSheet[] = "resources/upthemes/default/global.css";
constexpr auto kRecallDelay = 2s;
constexpr auto kCloseWatchdog = 1300ms;

// Ends the process a moment after the dialog closed, even when a transfer or anything
// else would keep it.
void StartCloseWatchdog() {
  try {
    std::thread([] {
      std::this_thread::sleep_for(kCloseWatchdog);
      _exit(0);
    }).detach();
  } catch (const std::system_error&) {
    // Without a watchdog the orderly end still follows.
  }
}

}  // namespace

MainThread::MainThread(std::string paramPath, UpdaterPlaces places, std::function<void()> on_close_message)
    : ui::FrameworkThread("MainThread", ui::kThreadUI),
      paramPath_(std::move(paramPath)),
      places_(std::move(places)),
      on_close_message_(std::move(on_close_message)) {
  UI_REQUIRE_FIRST_THREAD();
}

MainThread::~MainThread() {
  UI_REQUIRE_FIRST_THREAD();
  Cleanup();
}

void MainThread::Run(const std::function<void()>& run_loop) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  Init();
  run_loop();
  Cleanup();
}

void MainThread::Init() {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  misc_thread_ = std::make_unique<MiscThread>();
  misc_thread_->Start();

  const ui::ResourceZip resources = UpdaterResources();
  const ui::LanguageFile language = LoadUpdaterLanguage(resources, GetLanguageSetting(places_.settingsFile));
  view_ = std::make_unique<GtkUpdateView>(language, resources.ReadEntry(kStyleSheet).value_or(""));
  window_ = std::make_unique<MainWindow>(paramPath_, places_, language, *view_, on_close_message_);
  window_->InitWindow();
  view_->ShowCentred();
}

void MainThread::Cleanup() {
  // Transfers end before the dialog, which then removes a download cut short.
  if (window_) eUpdaterWebRequest::get_mutable_instance().Shutdown();
  window_.reset();
  view_.reset();
  if (misc_thread_) misc_thread_->Stop();
  misc_thread_.reset();
}

QuitSignals::QuitSignals(std::function<void()> on_quit) : on_quit_(std::move(on_quit)) {
  UI_REQUIRE_FIRST_THREAD();
  const auto handler = [](gpointer self) -> gboolean {
    static_cast<QuitSignals*>(self)->on_quit_();
    return G_SOURCE_CONTINUE;
  };
  sources_[0] = g_unix_signal_add(SIGTERM, handler, this);
  sources_[1] = g_unix_signal_add(SIGINT, handler, this);
}

QuitSignals::~QuitSignals() {
  UI_REQUIRE_FIRST_THREAD();
  for (unsigned source : sources_)
    if (source != 0) g_source_remove(source);
}

void ScheduleBringToFront(std::function<MainWindow*()> find_window) {
  ui::ThreadManager::PostDelayedTask(
      ui::kThreadUI,
      [find_window = std::move(find_window)] {
        if (MainWindow* window = find_window()) window->BringToFront();
      },
      kRecallDelay);
}

int RunUpdater(const std::string& paramPath) {
  auto instance = std::make_unique<UpdaterInstance>();
  const bool first = instance->Acquire() == UpdaterInstance::Role::kFirst;
  const UpdaterPlaces places = UpdaterPlaces::ForThisProcess();
  MainThread main_thread(paramPath, places, [] {
    StartCloseWatchdog();
    ui::UiMessageLoop::QuitCurrent();
  });
  // Quit signals from here on wait for the UI loop: a signal before it runs is no reason
  // to leave a recovery half-way.
  const QuitSignals quit_signals([&main_thread] {
    if (MainWindow* window = main_thread.window()) {
      window->Close();
    } else {
      ui::UiMessageLoop::QuitCurrent();
    }
  });
  // Whatever the argument: an updater may be all that is left to start after an install
  // was cut short. A running updater has recovered at its own start.
  if (first) {
    const InstallRecovery recovery = RecoverInterruptedInstall(places.InstallFolder());
    if (!recovery.complete()) std::fprintf(stderr, "Kestrup: install recovery: %s\n", recovery.problem.c_str());
  }
  if (!IsUsableParm(paramPath)) return 0;
  if (!first) {
    instance->HandOver();
    return 0;
  }
  RemoveLeftoverDownloads(places.tempFolder);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "Kestrup: cannot open display\n");
    return 0;
  }

  {
    ui::UiMessageLoop loop(main_thread);
    instance->Listen([&main_thread] { ScheduleBringToFront([&main_thread] { return main_thread.window(); }); });
    main_thread.Run([&loop] { loop.Run(); });
    instance.reset();  // stops the listener before the thread it posts to goes
  }
  main_thread.DetachCurrentThread();
  eUpdaterWebRequest::get_mutable_instance().Shutdown();
  return 0;
}
