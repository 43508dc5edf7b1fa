// The update dialog's GTK window in this process under Xvfb: its named controls, and the
// full cycle from the offer to the new program's start with the local HTTP server.

#include "updater/gtk_update_view.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "common/misctools/misctools.h"
#include "platform/proc_scan.h"
#include "tests/common/xUnzip/zip_writer.h"
#include "tests/support/http/test_http_server.h"
#include "tests/support/test_env.h"
#include "tests/toolkit/gtk/run_gtk_until.h"
#include "tests/updater/updater_fixture.h"
#include "toolkit/gtk/ui_loop.h"
#include "updater/MainWindow.h"
#include "updater/language_text.h"
#include "updater/updater_app.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TestDir;

class UpdateWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a display gtk_init_check returns false, so the test stops with a hint instead of
    // failing inside later GTK calls.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (xvfb-run)";
    // ui_thread_ is declared before loop_, so it exists when the loop is bound to it.
    loop_ = std::make_unique<ui::UiMessageLoop>(ui_thread_);
    places_ = updatertest::MakeInstall();
    // The same folder MakeInstall creates; tests look there for staging entries and installed
    // files.
    install_ = TestDir() + "app/";
  }

  void TearDown() override {
    // MainWindow holds a reference to *view_, so it must go first, then the view, then the loop.
    window_.reset();
    view_.reset();
    loop_.reset();
    ui_thread_.DetachCurrentThread();
    KillProcessesByName(places_.mainProgramName);
    KillProcessesByName(helper_name_);
  }

  // Writes the description to a file and builds the view from the updater resources and the
  // language's texts. It hands the window that path, the install places, the view and a callback
  // that counts closes in closed_.
  void Open(const std::string& description, const std::string& language_name = "zh_CN") {
    const ui::ResourceZip resources = UpdaterResources();
    const ui::LanguageFile language = LoadUpdaterLanguage(resources, language_name);
    // A missing style sheet entry gives an empty style sheet.
    view_ = std::make_unique<GtkUpdateView>(language, resources.ReadEntry("resources/upthemes/default/global.css").value_or(""));
    window_ = std::make_unique<MainWindow>(updatertest::WriteDescription(description), places_, language, *view_,
                                           [this] { ++closed_; });
    window_->InitWindow();
    view_->ShowCentred();
    // Geometry, pixel and page checks need the window mapped first.
    ASSERT_TRUE(RunUntil([&] { return gtk_widget_get_mapped(view_->window()); }));
  }

  // Runs the GTK loop until `done` holds or the time is up.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    return gtk_test::RunGtkUntil(done, timeout);
  }

  // Looks a widget up by its name; the first test shows every named control resolves to non-null.
  GtkWidget* Control(const std::string& name) const { return view_->Find(name); }
  std::string Page(const char* tab) const {
    // The visible child's name of the named GtkStack, or empty when there is none.
    const char* name = gtk_stack_get_visible_child_name(GTK_STACK(Control(tab)));
    return name ? name : "";
  }
  std::string LabelText(const char* name) const { return gtk_label_get_text(GTK_LABEL(Control(name))); }
  // Colours are style classes such as "red" and "black" on the widget's style context.
  bool HasColour(const char* name, const char* colour) const {
    return gtk_style_context_has_class(gtk_widget_get_style_context(Control(name)), colour);
  }
  void Click(const char* name) { gtk_button_clicked(GTK_BUTTON(Control(name))); }

  // The window's outer rectangle on the screen, its frame included.
  GdkRectangle Outer() const {
    GdkRectangle outer {};
    // Frame extents include the window manager's decoration, so this compares with the layout's
    // full size.
    gdk_window_get_frame_extents(gtk_widget_get_window(view_->window()), &outer);
    return outer;
  }
  // Where the layout's size lies centred on the screen's work area.
  GdkRectangle Centred() const {
    GdkRectangle area {};
    // Falls back to monitor 0 when the display reports no primary monitor.
    gdk_monitor_get_workarea(gdk_display_get_primary_monitor(gdk_display_get_default()) ?: gdk_display_get_monitor(gdk_display_get_default(), 0), &area);
    // 323x457 is the default size the first test asserts. A 1280x1024 work area at 0,0 gives x
    // (1280-323)/2 = 478 and y (1024-457)/2 = 283.
    return {area.x + (area.width - 323) / 2, area.y + (area.height - 457) / 2, 323, 457};
  }
  // The colour of the screen's pixel as 0xRRGGBB.
  static unsigned PixelAt(int x, int y) {
    // Reads from the root window, so the result is what is on screen, the dialog included.
    GdkPixbuf* pixel = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1);
    // 0 when the pixel can't be read, which never equals the accent.
    if (!pixel) return 0;
    const guchar* rgb = gdk_pixbuf_get_pixels(pixel);
    // Packs the first three bytes; bytes 0x2f, 0x6f, 0xed give 0x2f6fed.
    const unsigned colour = (rgb[0] << 16) | (rgb[1] << 8) | rgb[2];
    g_object_unref(pixel);
    return colour;
  }

  ui::FrameworkThread ui_thread_{"MainThread", ui::kThreadUI};
  std::unique_ptr<ui::UiMessageLoop> loop_;
  UpdaterPlaces places_;
  std::string install_;
  std::unique_ptr<GtkUpdateView> view_;
  std::unique_ptr<MainWindow> window_;
  // Counts calls of the close callback passed to MainWindow.
  int closed_ = 0;
  // A helper program the description names, unique to this test process.
  const std::string helper_name_ = "helper_t" + std::to_string(getpid());
};

TEST_F(UpdateWindow, EveryControlCarriesItsName) {
  Open(updatertest::Description("").dump());
  GtkWidget* window = view_->window();
  EXPECT_STREQ(gtk_widget_get_name(window), "eMainWindow");
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window)), "UpDate");
  int width = 0, height = 0;
  gtk_window_get_default_size(GTK_WINDOW(window), &width, &height);
  EXPECT_EQ(width, 323);
  EXPECT_EQ(height, 457);

  // Each control must exist and carry exactly its name.
  for (const char* name : {"closebtn", "update_tb", "upactoin", "newver", "versize", "update_memo", "update_tab",
                           "update_sel", "updatenow", "skipupdate", "update_detail", "fileprogress", "lab_detail",
                           "retray", "update_fin", "launch", "uprealdy", "close_now"}) {
    ASSERT_NE(Control(name), nullptr) << name;
    EXPECT_STREQ(gtk_widget_get_name(Control(name)), name);
  }
  // The retry button stays hidden until a download fails.
  EXPECT_FALSE(gtk_widget_get_visible(Control("retray")));
  // With an empty AppUrl the dialog opens on the "uprealdy" page, not the offer.
  EXPECT_EQ(Page("update_tb"), "uprealdy");
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(Control("close_now"))), "确定");

  // The window manager's close request closes the dialog a moment later.
  GtkWidget* content = Control("update_tb");
  // An extra reference keeps the content widget valid to query after the window is gone.
  g_object_ref(content);
  gtk_window_close(GTK_WINDOW(window));
  EXPECT_TRUE(RunUntil([&] { return !gtk_widget_get_visible(content); }));
  // closed_ still 0 after the hide shows the callback runs in a later loop step.
  EXPECT_EQ(closed_, 0);
  EXPECT_TRUE(RunUntil([&] { return closed_ == 1 && view_->window() == nullptr; }));
  // Drops the reference taken above.
  g_object_unref(content);
}

TEST_F(UpdateWindow, KeepsTheLayoutsSizeCentredWithTheCaptionInTheAccentColour) {
  constexpr unsigned kAccent = 0x2f6fed;  // the style sheet's accent
  nlohmann::json long_version = updatertest::Description("http://127.0.0.1:9/p.zip");
  // A 300-character version must not widen the window past the layout's size.
  long_version["AppVersionCode"] = std::string(300, '9');
  const struct {
    const char* what;
    std::string description;
    bool progress;
  } cases[] = {
      {"progress text", updatertest::Description("http://127.0.0.1:9/p.zip").dump(), true},
      {"long version text", long_version.dump(), false},
  };
  // GdkRectangle has no equality operator, so the fields are compared one by one.
  const auto same = [](const GdkRectangle& a, const GdkRectangle& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
  };
  const auto text = [](const GdkRectangle& r) {
    return std::to_string(r.width) + "x" + std::to_string(r.height) + "+" + std::to_string(r.x) + "+" +
           std::to_string(r.y);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case opens a fresh window; the resets at the end of the loop clear the previous one.
    Open(c.description, "en_US");
    if (c.progress) {
      // Showing the detail page and feeding progress 42 puts the progress text into the layout.
      gtk_stack_set_visible_child_name(GTK_STACK(Control("update_tab")), "update_detail");
      window_->OnDownloadProgress(42);
    }
    EXPECT_TRUE(RunUntil([&] { return same(Outer(), Centred()); })) << text(Outer()) << " not " << text(Centred());
    const GdkRectangle at = Outer();
    // Samples the middle of the frame 35 pixels below its top, which must show the caption's
    // accent colour.
    EXPECT_TRUE(RunUntil([&] { return PixelAt(at.x + at.width / 2, at.y + 35) == kAccent; }))
        << std::hex << PixelAt(at.x + at.width / 2, at.y + 35);

    // A recall brings it back to the centre after it was moved.
    gtk_window_move(GTK_WINDOW(view_->window()), 10, 10);
    // The move must have taken effect before BringToFront, or the recentring would prove nothing.
    ASSERT_TRUE(RunUntil([&] { return Outer().x == 10; }));
    window_->BringToFront();
    EXPECT_TRUE(RunUntil([&] { return same(Outer(), Centred()); })) << text(Outer()) << " not " << text(Centred());
    // Window before view, the same order as TearDown.
    window_.reset();
    view_.reset();
  }
}

TEST_F(UpdateWindow, QuitSignalDuringTheInstallClosesTheDialogAfterTheInstall) {
  // Enough files for the install to take a moment; the signal comes once it has begun.
  std::vector<testzip::Item> items;
  // 3000 regular files with mode 0100644.
  for (int i = 0; i < 3000; ++i) items.push_back({"data/f" + std::to_string(i), "new", 0100644});
  const std::string zip = TestDir() + "package.zip";
  ASSERT_TRUE(testzip::WriteZip(zip, items));
  testhttp::Server server;
  server.Script("/p.zip", testhttp::Ok(testsupport::ReadFile(zip)));
  Open(updatertest::Description(server.Url("/p.zip"), 3).dump());
  // The quit handler asks the window to close.
  const QuitSignals quit_signals([this] { window_->Close(); });

  // Waits for a staging entry with the unpack prefix in the install folder, the sign the install
  // has begun, then sends SIGTERM to this process.
  std::thread signaller([this] {
    const auto staging = [this] {
      for (const auto& entry : fs::directory_iterator(install_))
        if (entry.path().filename().string().rfind(".Kestrup-unpack-", 0) == 0) return true;
      return false;
    };
    testsupport::WaitFor(staging, 60s);
    kill(getpid(), SIGTERM);
  });
  Click("updatenow");
  // 60 seconds leaves room for the 3000-file install.
  const bool closed = RunUntil([&] { return closed_ == 1; }, 60s);
  // Joined before the assert, since destroying a joinable std::thread calls std::terminate.
  signaller.join();
  ASSERT_TRUE(closed);
  // All 3000 files present means the close waited for the install to finish.
  EXPECT_EQ(testsupport::FilesBelow(install_ + "data").size(), 3000u) << "the install finished first";
  // No entry with the updater's staging prefix may be left behind.
  for (const auto& entry : fs::directory_iterator(install_))
    EXPECT_NE(entry.path().filename().string().rfind(".Kestrup-", 0), 0u) << entry.path();
}

TEST_F(UpdateWindow, FullCycleInstallsTheNewVersionAndLaunchStartsIt) {
  // The old main program and its helper run; the package brings a new main program and a
  // new updater. With "UpdateType" 3 updating ends only the main program, so the helper
  // runs until "launch" ends the old programs.
  fs::copy_file("/bin/sleep", install_ + places_.mainProgramName);
  // Old contents so the test can see the updater file replaced.
  testsupport::WriteFile(install_ + "update/Kestrup", "old updater");
  // A copy of sleep running 300 seconds under the main program's name, so kill-by-name finds it.
  const pid_t old_program = updatertest::Spawn({install_ + places_.mainProgramName, "300"});
  const pid_t helper = updatertest::Spawn({updatertest::InstallStandIn(TestDir() + "helpers/" + helper_name_)});
  // Both programs must be visible by name before updating starts.
  for (const std::string& name : {places_.mainProgramName, helper_name_})
    ASSERT_TRUE(testsupport::WaitFor([&] { return !platform::FindProcessesByName(name).empty(); })) << name;

  const std::string zip = TestDir() + "package.zip";
  // Mode 0100755 on the main program lets the test check the execute bit survives.
  ASSERT_TRUE(testzip::WriteZip(zip, {{places_.mainProgramName, testsupport::ReadFile(STANDIN_PROGRAM), 0100755},
                                      {"update/Kestrup", "new updater", 0100755},
                                      {"resources/notes.txt", "notes", 0100644}}));
  testhttp::Server server;
  // The first request answers 404 and the second the package, so the first download fails and the
  // retry succeeds.
  server.Script("/p.zip", std::vector<testhttp::Answer>{testhttp::Status(404, "missing"),
                                                         testhttp::Ok(testsupport::ReadFile(zip))});
  nlohmann::json description = updatertest::Description(server.Url("/p.zip"), 3);
  // Naming the helper here makes launch end it.
  description["progress_name"] = helper_name_;
  Open(description.dump());
  EXPECT_EQ(Page("update_tb"), "upactoin");
  EXPECT_EQ(LabelText("newver"), "最新版本:1.0.2.0");

  Click("updatenow");
  // Starting the update ends the old main program with SIGKILL within 10 seconds.
  EXPECT_TRUE(updatertest::KilledBySigkill(updatertest::WaitExit(old_program, 10s)));
  EXPECT_EQ(Page("update_tab"), "update_detail");
  ASSERT_TRUE(RunUntil([&] { return gtk_widget_get_visible(Control("retray")); }));
  // The failure shows in red with the retry button visible.
  EXPECT_EQ(LabelText("lab_detail"), "下载失败(23)");
  EXPECT_TRUE(HasColour("lab_detail", "red"));

  // Retrying resets the label to black and downloads again until the finish page.
  Click("retray");
  EXPECT_TRUE(HasColour("lab_detail", "black"));
  EXPECT_FALSE(HasColour("lab_detail", "red"));
  ASSERT_TRUE(RunUntil([&] { return Page("update_tab") == "update_fin"; }));
  EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(Control("fileprogress"))), 1.0);
  EXPECT_EQ(testsupport::ReadFile(install_ + "update/Kestrup"), "new updater");
  EXPECT_EQ(testsupport::ReadFile(install_ + "resources/notes.txt"), "notes");
  struct stat info {};
  ASSERT_EQ(stat((install_ + places_.mainProgramName).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0100, 0100u) << "the execute bit is kept";
  // A 0ms wait only polls; false means the helper still runs.
  EXPECT_FALSE(updatertest::WaitExit(helper, 0ms)) << "the helper runs until launch";

  Click("launch");
  EXPECT_TRUE(updatertest::KilledBySigkill(updatertest::WaitExit(helper, 10s)));
  EXPECT_TRUE(updatertest::WaitForRecord(places_.mainProgramName + " start"));
  // The dialog closes exactly once after launch.
  EXPECT_TRUE(RunUntil([&] { return closed_ == 1 && view_->window() == nullptr; }));
}

}  // namespace
