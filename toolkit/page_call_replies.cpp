#include "toolkit/page_call_replies.h"

#include <utility>

#include "toolkit/native_functions.h"
#include "toolkit/thread.h"
#include "toolkit/thread_check.h"

namespace ui {

void PageCallReplies::Dispatch(const CppFunction& function, const std::string& params, ReportResultFunction reply,
                               ReplyCall reply_call) {
  UI_REQUIRE_THREAD(kThreadUI);
  const PageCallId page_call = reply_call ? next_page_call_++ : 0;
  if (page_call) open_.emplace(page_call, std::move(reply_call));
  // A native function may run a modal loop in which other page calls run: each restores
  // the one it interrupted.
  const PageCallId interrupted = std::exchange(running_, page_call);
  RunNativeFunction(function, params, std::move(reply));
  running_ = interrupted;
  if (!page_call) return;
  // Queued behind every task the run posted: answers it posted are delivered first.
  const bool posted = ThreadManager::PostTask(kThreadUI, ToWeakCallback([this, page_call] { open_.erase(page_call); }));
  if (!posted) open_.erase(page_call);
}

PageCallId PageCallReplies::running() const {
  UI_REQUIRE_THREAD(kThreadUI);
  return running_;
}

bool PageCallReplies::TryReply(PageCallId page_call, const std::string& function_name, const std::string& json,
                               const std::string& frame) {
  UI_REQUIRE_THREAD(kThreadUI);
  if (direct_in_flight_ > 0) return false;  // an earlier call has not reached the page yet
  const auto it = open_.find(page_call);
  if (it == open_.end()) return false;
  const ReplyCall reply_call = std::move(it->second);
  open_.erase(it);  // one call per reply
  return reply_call(function_name, json, frame);
}

PageCallReplies::DirectCallTicket PageCallReplies::DirectCallStarted() {
  UI_REQUIRE_THREAD(kThreadUI);
  ++direct_in_flight_;
  return generation_;
}

void PageCallReplies::DirectCallEnded(DirectCallTicket ticket) {
  UI_REQUIRE_THREAD(kThreadUI);
  if (ticket == generation_ && direct_in_flight_ > 0) --direct_in_flight_;
}

void PageCallReplies::Clear() {
  UI_REQUIRE_THREAD(kThreadUI);
  open_.clear();
  ++generation_;
  direct_in_flight_ = 0;
}

}  // namespace ui
