#pragma once
// The record of one page call, made once where the call arrives (the page bridge): the
// browser control that made it, the page's request id "asyncID", the frame that receives
// the answer, and the reply slot, the running page call whose reply may carry an answer
// given at once. A handler gets the record and the call's parameter text and answers in
// one of two ways: Answer now, or hold the call as a CommandJob that a worker (or the
// device clients manager) answers later.
//
// Threads: UI thread (0) only, every member checks it. Workers get a CommandJob, never the
// record.

#include <optional>
#include <string>

#include "Orvane/router/command_job.h"
#include "Orvane/router/weak_control.h"
#include "toolkit/cef_control.h"

class eJSRouteCmd;

class PageCall {
 public:
  // reply_slot: the control's running page call when the call arrived; 0 outside one.
  PageCall(eJSRouteCmd& router, ui::CefControl* control, std::string asyncID, std::string ddframe,
           ui::PageCallId reply_slot = 0);

  // The control while it lives (a modal dialog in the handler may outlive it), else null.
  ui::CefControl* control() const;
  const std::string& id() const;
  // Empty: the main frame.
  const std::string& frame() const;
  ui::PageCallId reply_slot() const;

  // Answers now: {"asyncID":..,"data":..} in the call's frame. The id is not recorded.
  void Answer(std::string data) const;

  // Records the call as waiting for its answer and returns the job that answers it;
  // nothing when the id is already taken by a waiting call (this call is then ignored).
  std::optional<CommandJob> Hold() const;

  // Keeps the call aside as a job without recording its id: for answers an outside report
  // gives (a device's connection). The id stays free for other calls.
  CommandJob HoldWithoutId() const;

 private:
  eJSRouteCmd* router_;
  WeakControl control_;
  std::string id_;
  std::string frame_;
  ui::PageCallId reply_slot_;
};
