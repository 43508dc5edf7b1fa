#pragma once
// The native end of the page's command channel: the table of page commands (filled by
// the command families, commands/command_families.h), the requests waiting for their
// answer, the one road by which answers and events reach the page, and the reports of
// the device clients manager. Handlers answer through their call's record (PageCall) or
// the job it holds (CommandJob); the request tables are the router's own. The commands'
// services live in its CommandContext. One router per process (get_mutable_instance);
// tests may build their own instances.
//
// Threads: handlers, RunPageCommand, SetControl, control() and the tables run on the UI
// thread (0) only, and each checks it. BridgeRecvData and BridgeErrData run on
// "kThreadControl", where the device clients manager reports: BridgeRecvData stores a
// device screenshot there and posts the event, BridgeErrData only posts. CommandJob
// records may be used on any thread. The router is destroyed once the UI loop and the
// worker threads have ended (the process's router at exit).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/serialization/singleton.hpp>

#include "Orvane/router/command_context.h"
#include "Orvane/router/command_job.h"
#include "Orvane/router/command_table.h"
#include "Orvane/router/page_call.h"
#include "Orvane/router/request_records.h"
#include "Orvane/router/weak_control.h"
#include "toolkit/cef_control.h"
#include "toolkit/thread_check.h"
#include "toolkit/weak_callback.h"

class eJSRouteCmd : public boost::serialization::singleton<eJSRouteCmd>,
                    public virtual ui::SupportWeakCallback,
                    public CommandTable {
 public:
  // One request waiting for its answer, or one answer waiting for its delivery.
  struct JS_CMD {
    WeakControl control;   // the browser control that made the request
    std::string asyncID;
    std::string ddframe;   // frame that receives the answer; empty: the main frame
    std::string response;  // the whole answer text (queued answers only)
    // The page call whose reply may carry the answer: set for answers given at once by
    // the handler of that very call (queued answers only); 0 otherwise.
    ui::PageCallId page_call = 0;
  };

  // The context reads "init.ini" beside the executable.
  eJSRouteCmd();
  // The context reads "init.ini" from app_folder (ending with "/") instead.
  explicit eJSRouteCmd(const std::string& app_folder);
  ~eJSRouteCmd() override;

  // The services of the commands; start-up wires it once (RunApplication), tests their own.
  CommandContext& context() { return context_; }
  const CommandContext& context() const { return context_; }

  // ---- Page calls and events -------------------------------------------------------------

  // Runs a command's handler for one page call (the page bridge). An answer the handler
  // gives at once to that very call, in its frame, may travel in the reply to the page
  // call (ui::CefControl::CallJSFunctionInReply); the page sees the same call.
  void RunPageCommand(const CommandHandler& handler, const PageCall& call, const std::string& param);

  // The control of the latest page call; events go to it. Set by the page bridge.
  void SetControl(ui::CefControl* control) {
    UI_REQUIRE_THREAD(ui::kThreadUI);
    control_ = WeakControl(control);
  }
  ui::CefControl* control() const {
    UI_REQUIRE_THREAD(ui::kThreadUI);
    return control_.get();
  }

  // ---- The device clients manager's reports ("kThreadControl"; commands/device_bridge.cpp) ---

  // One complete frame from a device: a screenshot it carries is stored (on this thread)
  // and the frame goes to the page as a "device_socket_message" event (posted).
  void BridgeRecvData(std::uint64_t device_id, std::string& data);
  // A message to a device was given up: the write-error event (posted).
  void BridgeErrData(std::uint64_t device_id, const std::string& reqid, int code);

 protected:
  // Sends one event {"data":..,"name":..} to the page's "callJavascript" in the main
  // frame; nothing happens without a control. The fourth text is not used.
  void callJavascript(ui::CefControl* control, const std::string& name, const std::string& data,
                      const std::string& unused);

 private:
  friend class CommandJob;
  friend class PageCall;

  // A new record of one request.
  static std::shared_ptr<JS_CMD> NewRequest(ui::CefControl* control, const std::string& asyncID,
                                            const std::string& ddframe);
  // Records a request that is answered later. False (and nothing is recorded) when
  // asyncID is already pending.
  bool AddPendingRequest(ui::CefControl* control, const std::string& asyncID, const std::string& ddframe);
  // Records the request as pending, as AddPendingRequest does, and returns the job
  // record a worker answers it through; nothing when asyncID is already pending.
  std::optional<CommandJob> StartJob(ui::CefControl* control, const std::string& asyncID,
                                     const std::string& ddframe);
  // Answers one request now: queues {"asyncID":..,"data":..} and posts its delivery to
  // "callAsyncJavascript" in the frame ddframe. A second answer for an asyncID whose
  // first answer is still queued is dropped.
  void AsyncRsp(ui::CefControl* control, std::string data, const std::string& asyncID, const std::string& ddframe);
  // Answers the pending request reqid and frees its id; unknown ids are ignored.
  void AnswerPending(const std::string& reqid, std::string data);
  // Answers the pending request reqid now and leaves its id taken (CommandJob::AnswerKeepingId).
  void AnswerKeepingPending(const std::string& reqid, std::string data);
  // Sends the "progressBarUpdate" event of one request to the latest control.
  void SendProgress(const std::string& reqid, const std::string& fileName, float size, float progress);
  // Delivers the queued answer of asyncID on the UI thread (always posted).
  void callAsyncJavascript(const std::string& asyncID);
  void RegisterCommands();

  // ---- State (UI thread only) ----------------------------------------------------------------

  CommandContext context_;
  // The page call whose handler runs now (RunPageCommand); null between calls.
  const PageCall* answering_ = nullptr;
  // Answers made but not yet delivered, by asyncID.
  std::unordered_map<std::string, std::shared_ptr<JS_CMD>> async_answers_;
  // Control of the latest page call.
  WeakControl control_;
  // Requests answered later, by asyncID.
  std::map<std::string, std::shared_ptr<JS_CMD>> pending_requests_;
};
