/*
 * Finds a top-level window of a given process with a given title on an X server through XCB. The
 * constructor connects, picks the root window of the requested screen and interns four atoms once.
 * FindWindow lists candidate windows, keeps those whose _NET_WM_PID is the process, and returns
 * the first viewable one with no transient-for owner whose title matches exactly. Requests are
 * sent in batches before their replies are awaited, which keeps round trips few. Each reply is
 * held by ReplyPtr and released with free.
 */
#include "platform/x11_windows.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace platform {
namespace {

// Replies and errors of XCB are malloc'ed.
struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};
template <typename Reply>
using ReplyPtr = std::unique_ptr<Reply, FreeReply>;

// The reply, or null; an error reply is dropped.
template <typename Reply, typename Cookie, typename Fetch>
ReplyPtr<Reply> Fetched(xcb_connection_t* connection, Cookie cookie, Fetch fetch) {
  xcb_generic_error_t* error = nullptr;
  // fetch blocks until the reply arrives. On an X error it returns null and fills error, which is
  // freed here, so the caller sees only the null reply.
  ReplyPtr<Reply> reply(fetch(connection, cookie, &error));
  std::free(error);
  return reply;
}

ReplyPtr<xcb_get_property_reply_t> Property(xcb_connection_t* connection, xcb_get_property_cookie_t cookie) {
  return Fetched<xcb_get_property_reply_t>(connection, cookie, xcb_get_property_reply);
}

// The first 32-bit value of a property reply, when it has one of that format.
bool FirstValue(const xcb_get_property_reply_t* reply, std::uint32_t& value) {
  // format is the bit width of each item, and the value length is in bytes, so one 32-bit value
  // needs at least 4 bytes.
  if (!reply || reply->format != 32 || xcb_get_property_value_length(reply) < 4) return false;
  std::memcpy(&value, xcb_get_property_value(reply), sizeof value);
  return true;
}

// Titles up to this many bytes are read whole; a longer one cannot equal a searched title.
constexpr std::uint32_t kTitleWords = 1024;
// At most this many windows of _NET_CLIENT_LIST are looked at.
constexpr std::uint32_t kClientListWords = 65536;

}  // namespace

X11WindowSearch::X11WindowSearch(const std::string& display_name) {
  int screen_number = 0;
  connection_ = xcb_connect(display_name.c_str(), &screen_number);
  if (xcb_connection_has_error(connection_)) return;
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
  // xcb_connect reports the screen number to use, and the iterator is stepped to it. A number past
  // the end of the screen list leaves rem at 0, and nothing is interned.
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) return;
  root_ = screens.data->root;
  atoms_.client_list = Intern("_NET_CLIENT_LIST");
  atoms_.wm_pid = Intern("_NET_WM_PID");
  atoms_.net_wm_name = Intern("_NET_WM_NAME");
  atoms_.utf8_string = Intern("UTF8_STRING");
}

X11WindowSearch::~X11WindowSearch() { xcb_disconnect(connection_); }

bool X11WindowSearch::connected() const { return root_ != 0 && !xcb_connection_has_error(connection_); }

std::uint32_t X11WindowSearch::Intern(const char* name) {
  const auto reply = Fetched<xcb_intern_atom_reply_t>(
      connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
      xcb_intern_atom_reply);
  // A failed intern gives XCB_ATOM_NONE instead of stopping the constructor.
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

std::uint32_t X11WindowSearch::FindWindow(pid_t pid, const std::string& title) {
  if (!connected()) return 0;

  std::vector<xcb_window_t> windows;
  // Reads at most kClientListWords 32-bit items of the client list, so when more windows are
  // listed only the first 65536 are searched.
  const auto client_list = Property(
      connection_, xcb_get_property(connection_, 0, root_, atoms_.client_list, XCB_ATOM_WINDOW, 0, kClientListWords));
  if (client_list && client_list->format == 32 && xcb_get_property_value_length(client_list.get()) > 0) {
    const auto* list = static_cast<const xcb_window_t*>(xcb_get_property_value(client_list.get()));
    // The length is in bytes; 12 bytes give 3 windows.
    windows.assign(list, list + xcb_get_property_value_length(client_list.get()) / 4);
  } else if (const auto tree = Fetched<xcb_query_tree_reply_t>(connection_, xcb_query_tree(connection_, root_),
                                                                 xcb_query_tree_reply)) {
    // Without a usable client list, such as a missing property or a reply of another format, the
    // root's direct children are searched instead.
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    windows.assign(children, children + xcb_query_tree_children_length(tree.get()));
  }

  // All process ids are asked for at once; the few windows of the process are looked at closer.
  std::vector<xcb_get_property_cookie_t> pid_cookies;
  pid_cookies.reserve(windows.size());
  for (const xcb_window_t window : windows) {
    // Only requests are sent here. The next loop collects the replies, so all windows together
    // cost about one round trip.
    pid_cookies.push_back(xcb_get_property(connection_, 0, window, atoms_.wm_pid, XCB_ATOM_CARDINAL, 0, 1));
  }
  std::vector<xcb_window_t> own;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    std::uint32_t window_pid = 0;
    if (FirstValue(Property(connection_, pid_cookies[i]).get(), window_pid) &&
        window_pid == static_cast<std::uint32_t>(pid)) {
      own.push_back(windows[i]);
    }
  }
  for (const xcb_window_t window : own) {
    // Only the process's own windows get these slower checks. The first match in list order wins,
    // and 0 means none matched.
    if (IsViewableWithoutOwner(window) && Title(window) == title) return window;
  }
  return 0;
}

bool X11WindowSearch::IsViewableWithoutOwner(std::uint32_t window) {
  // Both requests go out before either reply is awaited.
  const auto attributes_cookie = xcb_get_window_attributes(connection_, window);
  const auto owner_cookie =
      xcb_get_property(connection_, 0, window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 0, 1);
  const auto attributes =
      Fetched<xcb_get_window_attributes_reply_t>(connection_, attributes_cookie, xcb_get_window_attributes_reply);
  std::uint32_t owner = 0;
  // A nonzero WM_TRANSIENT_FOR value means another window owns this one, and such a window is
  // excluded.
  const bool owned = FirstValue(Property(connection_, owner_cookie).get(), owner) && owner != 0;
  // A window whose attributes cannot be read counts as not viewable.
  return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE && !owned;
}

std::string X11WindowSearch::Title(std::uint32_t window) {
  const auto net_name_cookie =
      xcb_get_property(connection_, 0, window, atoms_.net_wm_name, atoms_.utf8_string, 0, kTitleWords);
  const auto name_cookie =
      xcb_get_property(connection_, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, kTitleWords);
  const ReplyPtr<xcb_get_property_reply_t> replies[] = {Property(connection_, net_name_cookie),
                                                        Property(connection_, name_cookie)};
  for (const auto& reply : replies) {
    // Only 8-bit data is taken as text. A window with neither title gives an empty string.
    if (reply && reply->format == 8 && xcb_get_property_value_length(reply.get()) > 0) {
      return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                         static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
    }
  }
  return {};
}

}  // namespace platform
