// Data verification, image conversion and the map-markup tool end to end, in a real
// window under Xvfb: a page of a pack made by the pack writer calls the commands through
// the page bridge; the stand-in tool in "kivard/dravik" beside this test program shows its
// window, which becomes a dialog of ours while our window is insensitive.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/text/textcodec.h"
#include "tests/Orvane/browser/pack_window_fixture.h"
#include "tests/support/test_env.h"

// Last: Xlib's macros (None, Bool...) must not meet the headers above.
#include <gdk/gdkx.h>

namespace {

using browser_test::QueryValue;

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::ReadFile;
using testsupport::TestDir;

// WM_TRANSIENT_FOR of a top-level window of process pid that has one, as the X server has
// it; 0 when none of its windows has one, nothing while the process has no window.
std::optional<std::uint32_t> TransientForOfWindowOf(std::uint32_t pid) {
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  std::optional<std::uint32_t> owner;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  const char kPidAtom[] = "_NET_WM_PID";
  xcb_intern_atom_reply_t* atom =
      xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, sizeof kPidAtom - 1, kPidAtom), nullptr);
  xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, screen->root), nullptr);
  for (int i = 0; atom && tree && i < xcb_query_tree_children_length(tree) && owner.value_or(0) == 0; ++i) {
    const xcb_window_t window = xcb_query_tree_children(tree)[i];
    xcb_get_property_reply_t* window_pid = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, atom->atom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
    if (window_pid && xcb_get_property_value_length(window_pid) == 4 &&
        *static_cast<std::uint32_t*>(xcb_get_property_value(window_pid)) == pid) {
      xcb_get_property_reply_t* transient = xcb_get_property_reply(
          connection, xcb_get_property(connection, 0, window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 0, 1),
          nullptr);
      owner = transient && xcb_get_property_value_length(transient) == 4
                  ? *static_cast<std::uint32_t*>(xcb_get_property_value(transient))
                  : 0;
      std::free(transient);
    }
    std::free(window_pid);
  }
  std::free(tree);
  std::free(atom);
  xcb_disconnect(connection);
  return owner;
}

// The test pages with the program's router; the map-markup tool's answer travels through
// the control thread.
class ToolsWindowTest : public browser_test::PackWindowFixture {
 protected:
  ToolsWindowTest() : PackWindowFixture(E2E_PAGE_DIR) {}

  void SetUp() override {
    PackWindowFixture::SetUp();
    ASSERT_TRUE(control_thread_.Start());
  }

  void TearDown() override {
    if (!out_.empty()) testsupport::WriteFile(out_ + "/exit-code", "0");  // a tool left by a failure ends too
    control_thread_.Stop();
    PackWindowFixture::TearDown();
  }

  std::string out_;
  ui::FrameworkThread control_thread_{"kThreadControl", ui::kThreadControl};
};

TEST_F(ToolsWindowTest, PageVerifiesConvertsAndRunsTheMarkupToolAsItsDialog) {
  const std::string png("\x89PNG\r\n\x1a\n\x00\xff", 10);
  std::string base64(static_cast<std::size_t>(Base64Encode(reinterpret_cast<const unsigned char*>(png.data()), 10,
                                                           nullptr, 0)),
                     '\0');
  Base64Encode(reinterpret_cast<const unsigned char*>(png.data()), 10,
               reinterpret_cast<unsigned char*>(base64.data()), static_cast<int>(base64.size()));
  const std::string version = TestDir() + "data/orvane/e2e/1/";
  testsupport::WriteFile(version + "task.json",
                         "{\"templateImg\": \"data:image/png;base64," + base64 + "\", \"b\": [1, 2]}");
  out_ = TestDir() + "markup out \"1\"";
  fs::create_directories(out_);
  const std::string report = TestDir() + "report.json";
  control_->LoadURL("xpack://" + pack_ + "/tools/tools.html?report=" + QueryValue(report) +
                    "&out=" + QueryValue(out_));

  // While the tool runs its window is a dialog of ours, and ours takes no input.
  ASSERT_TRUE(RunUntil([&] { return fs::exists(out_ + "/pid"); }, std::chrono::seconds(60)));
  const auto tool_pid = static_cast<std::uint32_t>(std::stoul(ReadFile(out_ + "/pid")));
  const auto ours = static_cast<std::uint32_t>(gdk_x11_window_get_xid(gtk_widget_get_window(main_window_)));
  EXPECT_TRUE(RunUntil([&] { return TransientForOfWindowOf(tool_pid) == ours; }, std::chrono::seconds(60)));
  EXPECT_FALSE(gtk_widget_get_sensitive(main_window_));

  testsupport::WriteFile(out_ + "/exit-code", "3");
  json seen;
  ASSERT_TRUE(RunUntil([&] {
    seen = json::parse(ReadFile(report), nullptr, false);
    return !seen.is_discarded() && seen.is_object();
  }, std::chrono::seconds(60))) << ReadFile(report);

  EXPECT_EQ(seen["verify"], json::parse(R"({"error":true,"fileList":["gone.png"]})"));
  EXPECT_EQ(seen["transform"], json::parse(R"({"b":[1,2],"templateImg":"1.png"})"));
  EXPECT_EQ(ReadFile(version + "task.json"), R"({"b":[1,2],"templateImg":"1.png"})");
  EXPECT_EQ(ReadFile(version + "1.png"), png);
  EXPECT_EQ(seen["markup"], json::parse(R"({"isChange":true})"));
  EXPECT_TRUE(RunUntil([&] { return gtk_widget_get_sensitive(main_window_); }));
  EXPECT_EQ(ReadFile(out_ + "/arguments"), "--output-dir=" + out_ + std::string(1, '\0'));
}

}  // namespace
