// Finding a program's window on the X11 display (xvfb-run): windows of this process made
// with the properties GTK gives its windows, and the ones the search must pass over.

#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/x11_windows.h"

namespace {

constexpr char kTitle[] = "通用地图标注工具";

class X11Windows : public ::testing::Test {
 protected:
  // Connects to DISPLAY and advances the root iterator to the screen number xcb_connect reports;
  // that root is the parent of every test window.
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs a display (xvfb-run)";
    int screen_number = 0;
    connection_ = xcb_connect(nullptr, &screen_number);
    ASSERT_EQ(xcb_connection_has_error(connection_), 0);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screen_number; ++i) xcb_screen_next(&screens);
    root_ = screens.data->root;
  }
  void TearDown() override { xcb_disconnect(connection_); }

  // A failed intern request yields XCB_ATOM_NONE, and the reply is freed in either case.
  xcb_atom_t Atom(const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
  }

  // The defaults describe a window the search should accept: mapped, titled through _NET_WM_NAME,
  // tagged with this process's pid and owned by no other window; each test window changes one
  // field.
  struct Window {
    std::string title;
    bool utf8_title = true;  // _NET_WM_NAME, else only WM_NAME
    std::optional<std::uint32_t> pid = static_cast<std::uint32_t>(getpid());
    bool mapped = true;
    xcb_window_t owner = 0;
  };

  // Creates a 100x80 child of the root and sets the title, pid and WM_TRANSIENT_FOR properties
  // before mapping it; the title goes as 8-bit data of its byte length, so multibyte UTF-8 text is
  // kept whole.
  xcb_window_t Make(const Window& spec) {
    const xcb_window_t window = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, root_, 0, 0, 100, 80, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    const auto length = static_cast<std::uint32_t>(spec.title.size());
    if (spec.utf8_title) {
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, Atom("_NET_WM_NAME"), Atom("UTF8_STRING"), 8,
                          length, spec.title.data());
    } else {
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, length,
                          spec.title.data());
    }
    if (spec.pid) {
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, Atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1,
                          &*spec.pid);
    }
    if (spec.owner) {
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 32,
                          1, &spec.owner);
    }
    if (spec.mapped) xcb_map_window(connection_, window);
    return window;
  }

  // Waits until the server has handled every request so far.
  void Sync() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
};

TEST_F(X11Windows, FindsTheVisibleWindowWithoutOwnerOfTheProcessByItsTitle) {
  // Only this window meets every rule; the others are unmapped, transient for it, titled with a
  // trailing space, owned by pid 1, or without a pid.
  const xcb_window_t found = Make({kTitle});
  Make({.title = kTitle, .mapped = false});
  Make({.title = kTitle, .owner = found});
  Make({.title = std::string(kTitle) + " "});
  Make({.title = kTitle, .pid = 1});
  Make({.title = kTitle, .pid = std::nullopt});
  // The search uses its own connection, so the server must have handled these windows before it
  // looks.
  Sync();

  platform::X11WindowSearch search(std::getenv("DISPLAY"));
  ASSERT_TRUE(search.connected());
  EXPECT_EQ(search.FindWindow(getpid(), kTitle), found);

  // Without it, none of the others counts.
  xcb_destroy_window(connection_, found);
  Sync();
  // With the match gone the search returns 0 rather than taking a near match.
  EXPECT_EQ(search.FindWindow(getpid(), kTitle), 0u);

  // A window that only has the older title property is found by it.
  const xcb_window_t legacy = Make({.title = "dravik", .utf8_title = false});
  Sync();
  EXPECT_EQ(search.FindWindow(getpid(), "dravik"), legacy);
}

TEST(X11WindowSearch, DisplayThatCannotBeReachedFindsNothing) {
  // An unreachable display leaves the search unconnected, and FindWindow then returns 0.
  platform::X11WindowSearch search(":4711");
  EXPECT_FALSE(search.connected());
  EXPECT_EQ(search.FindWindow(getpid(), kTitle), 0u);
}

}  // namespace
