#pragma once
// The job record of one page command answered later: the request's id and the road its
// completion takes back to the page, in one copyable value. Made on the UI thread by the
// call's record: PageCall::Hold records the request as pending (its id stays taken until
// the job answers), PageCall::HoldWithoutId keeps the call aside and leaves its id free.
// Workers and the device clients manager get the record, never the id bookkeeping.
//
// Threads: Answer and Progress on any thread: they only post to the UI thread, where they
// do nothing once the router that made the record is gone (the router dies on the UI
// thread). AnswerKeepingId on the UI thread only, in the handler that held the call.

#include <memory>
#include <optional>
#include <string>

#include "Orvane/router/weak_control.h"
#include "toolkit/weak_callback.h"

class eJSRouteCmd;

class CommandJob {
 public:
  // Answers the request with {"asyncID":..,"data":..} in the frame it came from. A
  // recorded request takes only the first answer (later ones find the id free and are
  // dropped) and never an answer under the empty id: that request stays unanswered and
  // its id taken. A call held without its id takes every answer given.
  void Answer(std::string data) const;

  // Answers now and leaves the request id taken for the rest of the run: a later call
  // with the same id is ignored. For refusals and for answers known at once by handlers
  // that hold their call; the answer may travel in the reply to the page call.
  void AnswerKeepingId(std::string data) const;

  // The "progressBarUpdate" event for this request, sent to the page's latest control.
  void Progress(const std::string& fileName, float size, float progress) const;

  // The request's asyncID: for log lines, and as the label of a message to a device (the
  // write-error event names it).
  const std::string& id() const { return id_; }

 private:
  friend class eJSRouteCmd;
  friend class PageCall;

  // Where the answer of a call held without its id goes.
  struct HeldCall {
    WeakControl control;
    std::string frame;
  };

  CommandJob(eJSRouteCmd& router, std::string id, std::optional<HeldCall> held = std::nullopt);

  eJSRouteCmd* router_;
  std::weak_ptr<ui::WeakFlag> router_alive_;
  std::string id_;
  std::optional<HeldCall> held_;  // empty: a recorded request
};
