// Answers to page commands: the pending-request table, the queue of answers waiting
// for delivery and the call of the page function "callAsyncJavascript".

#include <cstdio>
#include <utility>

#include "Orvane/router/eJSRouteCmd.h"
#include "common/logging/logging.h"
#include "common/text/json_text.h"
#include "common/text/log_text.h"
#include "toolkit/thread.h"
#include "toolkit/thread_check.h"

std::shared_ptr<eJSRouteCmd::JS_CMD> eJSRouteCmd::NewRequest(ui::CefControl* control, const std::string& asyncID,
                                                            const std::string& ddframe) {
  auto request = std::make_shared<JS_CMD>();
  request->control = WeakControl(control);
  request->asyncID = asyncID;
  request->ddframe = ddframe;
  return request;
}

bool eJSRouteCmd::AddPendingRequest(ui::CefControl* control, const std::string& asyncID,
                                    const std::string& ddframe) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  if (pending_requests_.contains(asyncID)) return false;
  pending_requests_.emplace(asyncID, NewRequest(control, asyncID, ddframe));
  return true;
}

std::optional<CommandJob> eJSRouteCmd::StartJob(ui::CefControl* control, const std::string& asyncID,
                                                const std::string& ddframe) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  if (!AddPendingRequest(control, asyncID, ddframe)) return std::nullopt;
  return CommandJob(*this, asyncID);
}

void eJSRouteCmd::AsyncRsp(ui::CefControl* control, std::string data, const std::string& asyncID,
                           const std::string& ddframe) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  std::shared_ptr<JS_CMD> answer = NewRequest(control, asyncID, ddframe);
  answer->response = DumpJsonText({{"asyncID", asyncID}, {"data", std::move(data)}});
  if (answering_ && answering_->control() == control && answering_->id() == asyncID &&
      answering_->frame() == ddframe) {
    answer->page_call = answering_->reply_slot();
  }
  // An earlier answer for the same request still waiting for delivery wins.
  if (async_answers_.emplace(asyncID, std::move(answer)).second) callAsyncJavascript(asyncID);
}

void eJSRouteCmd::RunPageCommand(const CommandHandler& handler, const PageCall& call, const std::string& param) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  // A handler may run a modal dialog in which other page calls run: each restores the
  // one it interrupted, also when its handler throws.
  struct Restore {
    const PageCall*& slot;
    const PageCall* interrupted;
    ~Restore() { slot = interrupted; }
  } restore{answering_, std::exchange(answering_, &call)};
  handler(call, param);
}

void eJSRouteCmd::callAsyncJavascript(const std::string& asyncID) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  auto deliver = ToWeakCallback([this, asyncID] {
    const auto it = async_answers_.find(asyncID);
    if (it == async_answers_.end()) return;
    const std::shared_ptr<JS_CMD> answer = it->second;
    async_answers_.erase(it);
    ui::CefControl* control = answer->control.get();
    const bool delivered = control && control->CallJSFunctionInReply(answer->page_call, "callAsyncJavascript",
                                                                      answer->response, answer->ddframe) !=
                                          ui::PageCallRoad::kNotCalled;
    // The answer itself may carry user data: log its size only.
    ORV_LOG("EJSRouteCmd", "call callAsyncJavascript ret:%d, asyncID:%s, length:%zu", delivered ? 1 : 0,
            PathForLog(answer->asyncID).c_str(), answer->response.size());
  });
  // Without a UI thread nothing can be delivered: do not keep the answer queued.
  if (!ui::ThreadManager::PostTask(ui::kThreadUI, std::move(deliver))) async_answers_.erase(asyncID);
}

void eJSRouteCmd::AnswerPending(const std::string& reqid, std::string data) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  const auto it = pending_requests_.find(reqid);
  if (it == pending_requests_.end()) return;  // never recorded, or already answered
  const std::shared_ptr<JS_CMD> request = it->second;
  pending_requests_.erase(it);
  std::printf("###--- rsp reqid:%s\n", request->asyncID.c_str());
  AsyncRsp(request->control.get(), std::move(data), request->asyncID, request->ddframe);
}

void eJSRouteCmd::AnswerKeepingPending(const std::string& reqid, std::string data) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  const auto it = pending_requests_.find(reqid);
  if (it == pending_requests_.end()) return;
  const std::shared_ptr<JS_CMD> request = it->second;
  AsyncRsp(request->control.get(), std::move(data), request->asyncID, request->ddframe);
}
