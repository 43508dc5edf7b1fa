#pragma once
// The job record of one page command answered later: the request's id and the road its
// completion takes back to the page, in one copyable value. Made on the UI thread by
// PageCall::Hold (eJSRouteCmd::StartJob), which records the request as pending; workers
// get the record and never the id bookkeeping.
//
// Threads: Answer and Progress on any thread: they only post to the UI thread, where they
// do nothing once the router that made the record is gone (the router dies on the UI
// thread). AnswerKeepingId on the UI thread only, in the handler that held the call.

#include <memory>
#include <string>

#include "toolkit/weak_callback.h"

class eJSRouteCmd;

class CommandJob {
 public:
  // Answers the pending request with {"asyncID":..,"data":..} in the frame it came from.
  // Only the first answer reaches the page; later ones find the id free and are dropped.
  void Answer(std::string data) const;

  // Answers now and leaves the request id taken for the rest of the run: a later call
  // with the same id is ignored. For refusals and for answers known at once by handlers
  // that hold their call; the answer may travel in the reply to the page call.
  void AnswerKeepingId(std::string data) const;

  // The "progressBarUpdate" event for this request, sent to the page's latest control.
  void Progress(const std::string& fileName, float size, float progress) const;

  // The request's asyncID: for log lines, and for the device link, whose reports answer
  // by it (eJSRouteCmd::AnswerDeviceRequest).
  const std::string& id() const { return id_; }

 private:
  friend class eJSRouteCmd;
  CommandJob(eJSRouteCmd& router, std::string id);

  eJSRouteCmd* router_;
  std::weak_ptr<ui::WeakFlag> router_alive_;
  std::string id_;
};
