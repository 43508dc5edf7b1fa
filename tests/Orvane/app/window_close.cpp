// Another process's windows as a window manager sees them: their titles, and closing one
// with WM_DELETE_WINDOW.

#include "tests/Orvane/app/window_close.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <vector>

namespace {

// A window may vanish between listing it and asking about it (a closing program): the
// request then fails, which must not end the test process as Xlib's default handler does.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

// The no-op handler is set process-wide before connecting, so every request made on a connection
// from here is covered. XOpenDisplay(nullptr) uses DISPLAY, and without a display both callers
// return false.
Display* OpenDisplay() {
  XSetErrorHandler(IgnoreXError);
  return XOpenDisplay(nullptr);
}

// The top-level windows whose _NET_WM_PID is `pid`, optionally only the viewable ones.
std::vector<Window> WindowsOf(Display* display, pid_t pid, bool viewable_only) {
  // Only the root's direct children are examined, so a window nested deeper, such as inside a
  // frame a window manager adds, is not found.
  const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", False);
  Window root_return, parent_return;
  Window* children = nullptr;
  unsigned count = 0;
  std::vector<Window> found;
  XQueryTree(display, DefaultRootWindow(display), &root_return, &parent_return, &children, &count);
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    // With viewable_only, unmapped windows are skipped, and so are windows whose attributes can no
    // longer be fetched.
    if (viewable_only &&
        (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable)) {
      continue;
    }
    Atom type;
    int format;
    unsigned long items, remaining;
    unsigned char* data = nullptr;
    // Xlib hands format-32 data back as an array of long, hence the unsigned long read; only a
    // property with exactly one item equal to pid counts.
    if (XGetWindowProperty(display, children[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                           &remaining, &data) == Success && data && items == 1 &&
        static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) {
      found.push_back(children[i]);
    }
    if (data) XFree(data);
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

bool CloseWindowOf(pid_t pid, const std::string& window_name) {
  Display* display = OpenDisplay();
  if (!display) return false;
  const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  bool sent = false;
  // Unlike HasWindowOf, this checks every window of pid, mapped or not, by its WM_NAME.
  for (const Window window : WindowsOf(display, pid, false)) {
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name && std::string(name) == window_name) {
      // The ICCCM close request: WM_PROTOCOLS as message type, the WM_DELETE_WINDOW atom in l[0]
      // and a timestamp in l[1], sent to the window itself with no event mask.
      XEvent event {};
      event.xclient.type = ClientMessage;
      event.xclient.window = window;
      event.xclient.message_type = protocols;
      event.xclient.format = 32;
      event.xclient.data.l[0] = static_cast<long>(delete_window);
      event.xclient.data.l[1] = CurrentTime;
      sent = XSendEvent(display, window, False, NoEventMask, &event) != 0;
    }
    if (name) XFree(name);
    // Only the first matching window is asked to close, in the order XQueryTree lists them.
    if (sent) break;
  }
  // Makes sure the server has the request before the connection closes.
  XSync(display, False);
  XCloseDisplay(display);
  return sent;
}

bool HasWindowOf(pid_t pid, const std::string& title) {
  Display* display = OpenDisplay();
  if (!display) return false;
  const Atom wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  bool found = false;
  for (const Window window : WindowsOf(display, pid, true)) {
    Atom type;
    int format;
    unsigned long items, remaining;
    unsigned char* name = nullptr;
    // Reads up to 1024 32-bit units of the UTF-8 title. items counts bytes here, so the whole
    // title is compared, and a longer one is cut short and never matches.
    if (XGetWindowProperty(display, window, wm_name, 0, 1024, False, utf8, &type, &format, &items, &remaining,
                           &name) == Success && name) {
      found = std::string(reinterpret_cast<char*>(name), items) == title;
    }
    if (name) XFree(name);
    // found is reassigned for every window, so the loop must stop at the first match.
    if (found) break;
  }
  XCloseDisplay(display);
  return found;
}
