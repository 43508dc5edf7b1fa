/*
 * Keeps one page call's control, id, frame and reply slot and turns them, through the router, into
 * either an answer now or a CommandJob. The control is held weakly, so control() returns null once
 * the browser control is gone, and Answer and Hold pass that value on.
 */
#include "Orvane/router/page_call.h"

#include <utility>

#include "Orvane/router/eJSRouteCmd.h"
#include "toolkit/thread_check.h"

PageCall::PageCall(eJSRouteCmd& router, ui::CefControl* control, std::string asyncID, std::string ddframe,
                   ui::PageCallId reply_slot)
    : router_(&router),
      control_(control),
      id_(std::move(asyncID)),
      frame_(std::move(ddframe)),
      reply_slot_(reply_slot) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
}

ui::CefControl* PageCall::control() const {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  return control_.get();
}

const std::string& PageCall::id() const {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  return id_;
}

const std::string& PageCall::frame() const {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  return frame_;
}

ui::PageCallId PageCall::reply_slot() const {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  return reply_slot_;
}

void PageCall::Answer(std::string data) const {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  router_->AsyncRsp(control(), std::move(data), id_, frame_);
}

std::optional<CommandJob> PageCall::Hold() const {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  return router_->StartJob(control(), id_, frame_);
}

CommandJob PageCall::HoldWithoutId() const {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  // Hands over the weak control itself, not control(), so the job can still tell whether the
  // control lives when it answers later.
  return CommandJob(*router_, id_, CommandJob::HeldCall{control_, frame_});
}
