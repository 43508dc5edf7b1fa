// The GTK open-file dialog in a real window under Xvfb, driven as the user would.

#include "toolkit/gtk/open_file_dialog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_env.h"
#include "tests/toolkit/gtk/browser_fixture.h"
#include "tests/toolkit/gtk/file_dialog_driver.h"

namespace {

using gtk_test::FileDialogDriver;
using gtk_test::PressButton;
using testsupport::TestDir;

class OpenFileDialogTest : public gtk_test::BrowserFixture {
 protected:
  void SetUp() override {
    BrowserFixture::SetUp();
    // The fixture shows the control in a window, which is kept as owner_window_ so the modal test
    // can compare it with the dialog's transient parent.
    control_ = std::make_unique<ui::CefNativeControl>();
    owner_window_ = ShowInWindow(*control_);
  }

  void TearDown() override {
    // The control is destroyed before the fixture tears its window and browser down.
    control_.reset();
    BrowserFixture::TearDown();
  }

  // A fresh folder holding these files.
  static std::string Folder(const std::vector<std::string>& files) {
    // Every call reuses the same path, so the folder is removed first and no file from an earlier
    // case remains. The trailing slash is what ShowFolder compares against.
    const std::string folder = TestDir() + "picks/";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    for (const std::string& name : files) testsupport::WriteFile(folder + name, "x");
    return folder;
  }

  std::unique_ptr<ui::CefNativeControl> control_;
  GtkWidget* owner_window_ = nullptr;
  ui::GtkOpenFileDialog dialog_;
};

TEST_F(OpenFileDialogTest, ShowsOnlyWhatItsFilterMatchesInAnyCase) {
  struct Case {
    ui::FileFilter filter;
    std::vector<std::string> files;
    std::vector<std::string> shown;  // in byte order
  };
  // "*.apk;*.xapk" must match "B.XAPK" as well as "a.apk" while hiding notes.txt. In byte order,
  // 'B' (0x42) sorts before 'a' (0x61).
  const Case cases[] = {
      {{"apk,xapk file", "*.apk;*.xapk"}, {"a.apk", "B.XAPK", "notes.txt"}, {"B.XAPK", "a.apk"}},
      {{"All", "*.*"}, {"README", "notes.txt"}, {"README", "notes.txt"}},
  };
  for (const Case& test : cases) {
    // Each case writes its own files into the same folder.
    const std::string folder = Folder(test.files);
    // The chooser fills its list as it reads the folder: every row it would show is
    // selected only once the selection has stayed the same for a second.
    std::size_t selected = 0;
    auto settled_since = std::chrono::steady_clock::now();
    FileDialogDriver driver([&](GtkWidget* dialog) {
      const std::size_t count = gtk_test::SelectAllIn(dialog, folder);
      const auto now = std::chrono::steady_clock::now();
      // A change in the count restarts the one-second wait.
      if (count != selected) {
        selected = count;
        settled_since = now;
        return false;
      }
      // Open is pressed only when at least the expected rows are selected and stable. Extra rows
      // show up as a failure of the EXPECT_EQ below.
      if (count < test.shown.size() || now - settled_since < std::chrono::seconds(1)) return false;
      PressButton(dialog, GTK_RESPONSE_ACCEPT);
      return true;
    });
    // PickFiles runs the dialog until it closes, and the driver's timer ticks while it runs. The
    // true requests multiple selection.
    std::vector<std::string> picked = dialog_.PickFiles(control_.get(), {{test.filter}, true});
    // The chooser's order is not relied on, so both sides are compared sorted.
    std::sort(picked.begin(), picked.end());
    std::vector<std::string> expected;
    for (const std::string& name : test.shown) expected.push_back(folder + name);
    EXPECT_EQ(picked, expected) << test.filter.patterns;
    EXPECT_TRUE(driver.done());
  }
}

TEST_F(OpenFileDialogTest, IsModalForTheOwnersWindowAndPicksOneFile) {
  const std::string folder = Folder({"one.png", "two.png"});
  const ui::OpenFileOptions options{{{"Images", "*.png;*.jpg"}, {"All", "*.*"}}, false};
  std::vector<std::string> filters;
  std::string selected_filter;
  bool modal_for_owner = false;
  bool multiple = true;
  FileDialogDriver driver([&](GtkWidget* dialog) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // filters is empty only on the first tick, so the dialog's settings are read, and two.png is
    // selected, just once.
    if (filters.empty()) {
      modal_for_owner = gtk_window_get_modal(GTK_WINDOW(dialog)) &&
                        gtk_window_get_transient_for(GTK_WINDOW(dialog)) == GTK_WINDOW(owner_window_);
      multiple = gtk_file_chooser_get_select_multiple(chooser);
      GSList* list = gtk_file_chooser_list_filters(chooser);
      for (GSList* it = list; it; it = it->next) filters.emplace_back(gtk_file_filter_get_name(GTK_FILE_FILTER(it->data)));
      g_slist_free(list);
      selected_filter = gtk_file_filter_get_name(gtk_file_chooser_get_filter(chooser));
      // The selection only takes hold once the folder has loaded. Later ticks poll get_filename
      // until it does.
      gtk_file_chooser_select_filename(chooser, (folder + "two.png").c_str());
    }
    gchar* picked = gtk_file_chooser_get_filename(chooser);
    const bool ready = picked != nullptr;
    g_free(picked);
    if (ready) PressButton(dialog, GTK_RESPONSE_ACCEPT);
    return ready;
  });
  EXPECT_EQ(dialog_.PickFiles(control_.get(), options), std::vector<std::string>{folder + "two.png"});
  EXPECT_TRUE(modal_for_owner);
  EXPECT_FALSE(multiple);
  // Filters appear in the order given in the options, and the first one starts out selected.
  EXPECT_EQ(filters, (std::vector<std::string>{"Images", "All"}));
  EXPECT_EQ(selected_filter, "Images");
}

TEST_F(OpenFileDialogTest, ATypedNameOfAMissingFileKeepsTheDialogOpen) {
  const std::string folder = Folder({"present.apk"});
  const struct {
    std::string typed;
    bool multiple;
  } cases[] = {{"missing.apk", false}, {folder + "missing.apk", false}, {"missing.apk", true}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.typed + (test.multiple ? ", multiple" : ""));
    int responses = 0;
    bool counting = false;
    FileDialogDriver driver([&](GtkWidget* dialog) {
      // The typed relative name resolves against the shown folder, so nothing is typed until the
      // folder is there.
      if (!gtk_test::ShowFolder(dialog, folder)) return false;
      if (!counting) {
        // The unary + turns the capture-less lambda into a plain function pointer for G_CALLBACK.
        // The count lives in `responses`.
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog*, gint, gpointer count) {
                           ++*static_cast<int*>(count);
                         }),
                         &responses);
        counting = true;
      }
      // With no response yet, typing and pressing Open repeat on every tick. The first response
      // must leave the dialog open, since the name is of a file that does not exist.
      if (responses == 0) {
        // Until the chooser answers Open (it may still be loading the folder).
        gtk_test::TypeName(dialog, test.typed);
        PressButton(dialog, GTK_RESPONSE_ACCEPT);
        return false;
      }
      // Still open: the user types the name of a file that is there.
      gtk_test::TypeName(dialog, "present.apk");
      PressButton(dialog, GTK_RESPONSE_ACCEPT);
      return true;
    });
    EXPECT_EQ(dialog_.PickFiles(control_.get(), {{{"apk,xapk file", "*.apk;*.xapk"}}, test.multiple}),
              std::vector<std::string>{folder + "present.apk"});
    EXPECT_TRUE(driver.done());
    // The dialog must be gone once PickFiles returns.
    EXPECT_EQ(FindToplevel("file_dialog"), nullptr);
  }
}

TEST_F(OpenFileDialogTest, CancelPicksNothing) {
  const std::string folder = Folder({"a.apk"});
  FileDialogDriver driver([&](GtkWidget* dialog) {
    // Cancel is pressed only once a.apk is selected, so an empty result shows that a live
    // selection is discarded.
    if (gtk_test::SelectAllIn(dialog, folder) < 1) return false;
    PressButton(dialog, GTK_RESPONSE_CANCEL);
    return true;
  });
  EXPECT_TRUE(dialog_.PickFiles(control_.get(), {{{"apk,xapk file", "*.apk;*.xapk"}}, true}).empty());
  EXPECT_TRUE(driver.done());
  EXPECT_EQ(FindToplevel("file_dialog"), nullptr);
}

// GLib's object system warns, among others, about a handler disconnected from an object
// that no longer has it; the count of such warnings while it lives.
class GObjectWarnings {
 public:
  // Catches warnings and criticals of the "GLib-GObject" log domain in messages_ for as long as
  // the object lives.
  GObjectWarnings()
      : handler_(g_log_set_handler("GLib-GObject", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL),
                                   &GObjectWarnings::Count, this)) {}
  ~GObjectWarnings() { g_log_remove_handler("GLib-GObject", handler_); }
  GObjectWarnings(const GObjectWarnings&) = delete;
  GObjectWarnings& operator=(const GObjectWarnings&) = delete;

  const std::vector<std::string>& messages() const { return messages_; }

 private:
  static void Count(const gchar*, GLogLevelFlags, const gchar* message, gpointer self) {
    static_cast<GObjectWarnings*>(self)->messages_.emplace_back(message);
  }

  std::vector<std::string> messages_;
  guint handler_;
};

TEST_F(OpenFileDialogTest, ClosingTheOwnersWindowEndsTheDialogWithNothingPicked) {
  const GObjectWarnings warnings;
  // A window of the test's own: it goes away while the dialog runs.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  ui::CefNativeControl control;
  gtk_container_add(GTK_CONTAINER(window), control.widget());
  gtk_widget_show_all(window);
  FileDialogDriver driver([&](GtkWidget*) {
    // The step presses no button. Destroying the owner must end the dialog by itself.
    gtk_widget_destroy(window);
    return true;
  });
  // Default options, with no filters and single selection.
  EXPECT_TRUE(dialog_.PickFiles(&control, {}).empty());
  EXPECT_TRUE(driver.done());
  EXPECT_EQ(FindToplevel("file_dialog"), nullptr);
  // Tearing down the dialog with its owner must not disconnect a handler GObject no longer holds,
  // or log any other GObject warning.
  EXPECT_EQ(warnings.messages(), std::vector<std::string>{});
}

}  // namespace
