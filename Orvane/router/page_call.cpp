#include "Orvane/router/page_call.h"

#include <utility>

#include "Orvane/router/eJSRouteCmd.h"

PageCall::PageCall(eJSRouteCmd& router, ui::CefControl* control, std::string asyncID, std::string ddframe,
                   ui::PageCallId reply_slot)
    : router_(&router),
      control_(control),
      id_(std::move(asyncID)),
      frame_(std::move(ddframe)),
      reply_slot_(reply_slot) {}

void PageCall::Answer(std::string data) const { router_->AsyncRsp(control(), std::move(data), id_, frame_); }

std::optional<CommandJob> PageCall::Hold() const { return router_->StartJob(control(), id_, frame_); }

CommandJob PageCall::HoldWithoutId() const { return CommandJob(*router_, id_, CommandJob::HeldCall{control_, frame_}); }
