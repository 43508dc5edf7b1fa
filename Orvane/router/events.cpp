// Messages no request asked for (device messages, progress) reach the page as events
// through its function "callJavascript".

#include <cstdio>

#include "Orvane/router/eJSRouteCmd.h"
#include "common/text/json_text.h"
#include "toolkit/thread_check.h"

void eJSRouteCmd::callJavascript(ui::CefControl* control, const std::string& name, const std::string& data,
                                 const std::string& /*unused*/) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  if (!control) return;  // no page call has arrived yet
  control->CallJSFunction("callJavascript", DumpJsonText({{"data", data}, {"name", name}}),
                          [](bool, const std::string&) {});
}

void eJSRouteCmd::SendProgress(const std::string& reqid, const std::string& fileName, float size,
                               float progress) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  const double wide_size = size;
  const double wide_progress = progress;
  std::printf("###--- progress: %f/%f\n", wide_progress, wide_size);
  const std::string data = DumpJsonText(
      {{"asyncID", reqid}, {"fileName", fileName}, {"progress", wide_progress}, {"size", wide_size}});
  callJavascript(control(), "progressBarUpdate", data, std::string());
}
