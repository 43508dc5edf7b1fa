#pragma once
// The reply road of page calls, shared by the WebKit control and the test double so both
// follow one rule.
//
// The engine answers every message of a page call, wanted or not. While that reply is
// still open, the call into the page that answers this very page call can travel back
// in it instead of as a call of its own: one engine round trip in place of two. The
// page-side bridge then calls the same page function with the same argument in the same
// frame, so the page cannot tell the roads apart.
//
// A page call's message stays open while its native function runs and until the tasks
// posted to thread 0 during that run have run; then it is closed (answered empty). A call
// into the page takes the reply road only when its page call is still open, its reply is
// unused, and every call into the page made before it has reached the page; otherwise
// it travels directly. So calls into the page reach it in the order they were made.
//
// Threads: thread 0 only, every member checks it. Owned by its control; the tasks it posts
// are weak callbacks.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "toolkit/cef_control.h"
#include "toolkit/weak_callback.h"

namespace ui {

class PageCallReplies : public SupportWeakCallback {
 public:
  // Sends one call into the page as the reply of a page call: (function name, JSON text,
  // frame name). False when the reply was used already.
  using ReplyCall =
      std::function<bool(const std::string& function_name, const std::string& json, const std::string& frame)>;
  // Marks one direct call into the page, to report when it has reached the page.
  using DirectCallTicket = std::uint64_t;

  // Runs a page call's native function (RunNativeFunction). With a reply_call the call's
  // message stays open for the reply road, as said above; without one (the page cannot
  // take calls in replies) it has no reply road.
  void Dispatch(const CppFunction& function, const std::string& params, ReportResultFunction reply,
                ReplyCall reply_call);
  // The page call whose native function runs now; 0 outside such a run.
  PageCallId running() const;

  // Sends the call in the reply of page_call when the rule above allows it; false when it
  // must travel directly.
  bool TryReply(PageCallId page_call, const std::string& function_name, const std::string& json,
                const std::string& frame);

  // A direct call into the page starts; its ticket reports when the page has run it (or
  // the call failed).
  DirectCallTicket DirectCallStarted();
  void DirectCallEnded(DirectCallTicket ticket);

  // The browser is gone: open replies are dropped, and calls still on their way no longer
  // count.
  void Clear();

 private:
  std::map<PageCallId, ReplyCall> open_;
  PageCallId next_page_call_ = 1;
  PageCallId running_ = 0;
  std::uint64_t generation_ = 0;       // counts Clear(): tickets of older browsers are stale
  std::uint64_t direct_in_flight_ = 0;  // direct calls of this generation not yet ended
};

}  // namespace ui
