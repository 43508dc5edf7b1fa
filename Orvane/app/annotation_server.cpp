/*
 * Picks the annotation server's port by stepping the shared OstrelvanPort up past ports already
 * listening, then runs the server hidden, with that port, from the app folder.
 */
#include "Orvane/app/annotation_server.h"

#include "Orvane/router/client_info.h"
#include "common/misctools/misctools.h"
#include "platform/crash_report.h"

std::uint16_t SettleOstrelvanPort(const platform::TcpTableSource& tables) {
  for (int step = 0; step < kMaxPortSteps; ++step) {
    const std::optional<bool> taken = platform::IsTcpPortListening(OstrelvanPort.load(), tables);
    // An unknown answer counts as free; if all kMaxPortSteps checks find the port taken, the port
    // after the last one checked is used without a check.
    if (!taken || !*taken) break;
    ++OstrelvanPort;
  }
  return OstrelvanPort.load();
}

void StartOstrelvan(const std::string& app_folder, const platform::TcpTableSource& tables) {
  platform::EnsureAltSignalStack();
  const std::uint16_t port = SettleOstrelvanPort(tables);
  RunProcessHiddenDiscardOutput({app_folder + kAnnotationServerName, "--port", std::to_string(port)}, app_folder);
}
