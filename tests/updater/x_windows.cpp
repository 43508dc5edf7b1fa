/*
 * Lets the updater tests read the X server's top-level windows the way a window manager sees them.
 * StackedWindows lists the root's children from bottom to top, WindowPid reads a window's
 * _NET_WM_PID, and WindowTitle reads its name; StackingIndexOf and HasFocus combine them to find
 * one process's window with one title. Those two functions each open their own connection and
 * close it before returning, so every answer reflects the server at the moment of the call.
 * CoverWindow instead keeps its connection for as long as it lives, because closing an X
 * connection destroys the windows it created.
 */
#include "tests/updater/x_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <vector>

namespace updatertest {
namespace {

// Returning 0 lets Xlib carry on after an error. Without this handler, Xlib's default one ends the
// whole test process.
int IgnoreError(Display*, XErrorEvent*) { return 0; }

// The root's children, bottom to top.
std::vector<Window> StackedWindows(Display* display) {
  Window root_return, parent_return;
  Window* children = nullptr;
  unsigned count = 0;
  std::vector<Window> windows;
  if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent_return, &children, &count)) {
    // XQueryTree hands back the root's children in stacking order, bottom first. The index into
    // this vector is therefore the stacking index.
    windows.assign(children, children + count);
  }
  // The list is freed even when XQueryTree failed or found no children, whenever Xlib handed one
  // back.
  if (children) XFree(children);
  return windows;
}

std::optional<pid_t> WindowPid(Display* display, Window window) {
  // With False as the last argument, the atom is created if the server does not have it yet. A
  // window without the property simply yields no pid.
  const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", False);
  Atom type;
  int format;
  unsigned long items, remaining;
  unsigned char* data = nullptr;
  std::optional<pid_t> pid;
  // Asks for a single CARDINAL item. Xlib returns 32-bit format data as an array of long, which is
  // why the value is read as an unsigned long below.
  if (XGetWindowProperty(display, window, wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &remaining,
                         &data) == Success &&
      data && items == 1) {
    pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data) XFree(data);
  return pid;
}

std::string WindowTitle(Display* display, Window window) {
  char* name = nullptr;
  std::string title;
  // A window with no name gives an empty title, and an empty title never matches a real one.
  if (XFetchName(display, window, &name) && name) title = name;
  if (name) XFree(name);
  return title;
}

}  // namespace

void IgnoreXErrors() { XSetErrorHandler(IgnoreError); }

DisplayHold::DisplayHold() : display_(XOpenDisplay(nullptr)) {}

DisplayHold::~DisplayHold() {
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

std::optional<int> StackingIndexOf(pid_t pid, const std::string& title) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return std::nullopt;
  std::optional<int> index;
  const std::vector<Window> windows = StackedWindows(display);
  // Only a viewable window counts, so an unmapped dialog is not found. The loop stops at the first
  // match, and a larger index means nearer the top.
  for (std::size_t i = 0; i < windows.size() && !index; ++i) {
    XWindowAttributes attributes {};
    if (WindowPid(display, windows[i]) == pid && WindowTitle(display, windows[i]) == title &&
        XGetWindowAttributes(display, windows[i], &attributes) && attributes.map_state == IsViewable) {
      index = static_cast<int>(i);
    }
  }
  XCloseDisplay(display);
  return index;
}

bool HasFocus(pid_t pid, const std::string& title) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  // Up from the focus window to the root's child that holds it.
  const Window root = DefaultRootWindow(display);
  // The focus may be None (0) or PointerRoot; neither belongs to any window. The loop climbs
  // parent by parent until the next parent would be the root, so a focus on an inner window counts
  // for its top-level one.
  while (focus != 0 && focus != PointerRoot && focus != root) {
    Window root_return, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, focus, &root_return, &parent, &children, &count)) break;
    if (children) XFree(children);
    if (parent == root) break;
    focus = parent;
  }
  const bool found = focus != 0 && focus != PointerRoot && focus != root && WindowPid(display, focus) == pid &&
                     WindowTitle(display, focus) == title;
  XCloseDisplay(display);
  return found;
}

struct CoverWindow::State {
  Display* display = nullptr;
  Window window = 0;
};

CoverWindow::CoverWindow() : state_(std::make_unique<State>()) {
  state_->display = XOpenDisplay(nullptr);
  if (!state_->display) return;
  Display* display = state_->display;
  state_->window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1600, 1000, 0, 0, 0);
  // XSync waits until the server has mapped and raised the window. A StackingIndex taken right
  // after construction then already sees it above the windows that existed before.
  XMapRaised(display, state_->window);
  XSync(display, False);
}

CoverWindow::~CoverWindow() {
  // Without a display no window was created either, so there is nothing to destroy or close.
  if (!state_->display) return;
  XDestroyWindow(state_->display, state_->window);
  XCloseDisplay(state_->display);
}

// Finds its own window again in the current order each time it is called, so it notices when
// another window has been raised above it.
std::optional<int> CoverWindow::StackingIndex() const {
  if (!state_->display) return std::nullopt;
  const std::vector<Window> windows = StackedWindows(state_->display);
  for (std::size_t i = 0; i < windows.size(); ++i)
    if (windows[i] == state_->window) return static_cast<int>(i);
  return std::nullopt;
}

}  // namespace updatertest
