/*
 * OnLoadEnd registers four native functions once, each wrapping its body in a weak callback that
 * checks the control's current URL against OwnPages, and then posts the page's greeting. Both call
 * paths parse the text with ReadCallEnvelope: one hands the command to the router with a PageCall
 * record, the other runs FileEdit and replies at once.
 */
#include "Orvane/browser/page_bridge.h"

#include <memory>
#include <utility>

#include "Orvane/router/commands/file_edit.h"
#include "toolkit/thread.h"
#include "toolkit/thread_check.h"

_CallNaviteFunc ReadCallEnvelope(const std::string& call_text) {
  _CallNaviteFunc envelope;
  ParseRequest(call_text, envelope);  // whatever was read before a failure counts
  // Handlers get JSON object text even when the page sent no param.
  if (envelope.param.empty()) envelope.param = "{}";
  return envelope;
}

PageBridge::PageBridge(OwnPages own_pages) : PageBridge(eJSRouteCmd::get_mutable_instance(), std::move(own_pages)) {}

PageBridge::PageBridge(eJSRouteCmd& router, OwnPages own_pages) : router_(router), own_pages_(std::move(own_pages)) {}

void PageBridge::OnLoadEnd(ui::CefControl* control) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  if (registered_ || !control) return;
  // Set before registering, so no later load registers the names again.
  registered_ = true;

  // Each function refuses pages that are not the program's own, as an unknown name.
  const std::weak_ptr<ui::WeakFlag> control_alive = control->GetWeakFlag();
  // The URL is read at call time rather than at registration, so navigating away from the own
  // pages turns the functions off without unregistering them.
  auto register_function = [this, control](const char* name, auto body) {
    control->RegisterCppFunc(name, ToWeakCallback([this, control, body](const std::string& params,
                                                                        ui::ReportResultFunction reply) {
      if (!own_pages_.IsOwnPage(control->GetURL())) {
        reply(true, ui::CefControl::kFunctionNotFound);
        return;
      }
      body(params, reply);
    }));
  };
  register_function("ShowMessageBox", [](const std::string&, const ui::ReportResultFunction&) {});
  register_function("OnDropFilesToBrowser", [](const std::string&, const ui::ReportResultFunction&) {});
  register_function("CallNaviteFunc", [this, control](const std::string& params, const ui::ReportResultFunction&) {
    CallNaviteFunc(control, params);
  });
  register_function("CallNaviteFuncFileEdit",
                    [this, control](const std::string& params, const ui::ReportResultFunction& reply) {
                      CallNaviteFuncFileEdit(control, params, reply);
                    });

  // Posted rather than called here, so the greeting runs after this load-end handling returns; the
  // weak flag skips it if the control is gone by then.
  ui::ThreadManager::PostTask(ui::kThreadUI, ToWeakCallback([control, control_alive] {
    if (control_alive.expired()) return;
    control->CallJSFunction("SoftInvokerInit", R"({"dummy":"sb"})", [](bool, const std::string&) {}, "");
  }));
}

void PageBridge::CallNaviteFunc(ui::CefControl* control, const std::string& call_text) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  const _CallNaviteFunc call = ReadCallEnvelope(call_text);
  if (const CommandHandler* handler = router_.FindHandler(call.name)) {
    const PageCall record(router_, control, call.asyncID, call.ddframe, control ? control->RunningPageCall() : 0);
    router_.RunPageCommand(*handler, record, call.param);
  }
  // Runs for unknown names too, so after any call the router holds the caller's control.
  router_.SetControl(control);
}

void PageBridge::CallNaviteFuncFileEdit(ui::CefControl*, const std::string& call_text,
                                        const ui::ReportResultFunction& reply) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  const _CallNaviteFunc call = ReadCallEnvelope(call_text);
  std::string output;
  // The edit runs synchronously on the UI thread; output carries its answer text.
  const bool result = FileEdit(router_.context(), call.param, output);
  // The edit's result goes where the toolkit puts its error flag, as the page expects.
  reply(result, output);
}
