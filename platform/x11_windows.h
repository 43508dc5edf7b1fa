#pragma once
// Finding another program's top-level window on an X11 display by its process id and
// title, as a window manager lists them: the root window's _NET_CLIENT_LIST when a window
// manager keeps one, else the root window's children.
//
// Threads: one X11WindowSearch belongs to the thread that uses it; it has a connection of
// its own (XCB, whose errors come back per request, so a window that vanishes during a
// search cannot end the program).

#include <sys/types.h>

#include <cstdint>
#include <string>

struct xcb_connection_t;

namespace platform {

class X11WindowSearch {
 public:
  // Connects to the display named like $DISPLAY (":0"); connected() tells whether it worked.
  explicit X11WindowSearch(const std::string& display_name);
  ~X11WindowSearch();
  X11WindowSearch(const X11WindowSearch&) = delete;
  X11WindowSearch& operator=(const X11WindowSearch&) = delete;

  bool connected() const;

  // The first top-level window whose _NET_WM_PID is pid, that is viewable, has no owner
  // (WM_TRANSIENT_FOR) and whose title (_NET_WM_NAME, else WM_NAME) is exactly title.
  // 0 when there is none or the connection is broken.
  std::uint32_t FindWindow(pid_t pid, const std::string& title);

 private:
  struct Atoms {
    std::uint32_t client_list = 0;
    std::uint32_t wm_pid = 0;
    std::uint32_t net_wm_name = 0;
    std::uint32_t utf8_string = 0;
  };

  std::uint32_t Intern(const char* name);
  std::string Title(std::uint32_t window);
  bool IsViewableWithoutOwner(std::uint32_t window);

  xcb_connection_t* connection_ = nullptr;
  std::uint32_t root_ = 0;
  Atoms atoms_;
};

}  // namespace platform
