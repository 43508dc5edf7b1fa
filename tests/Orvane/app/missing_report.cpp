#include "tests/Orvane/app/missing_report.h"

#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <optional>

#include "common/misctools/misctools.h"
#include "platform/tcp_ports.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

std::string MissingReportText(std::set<pid_t>& started, const std::string& record_file) {
  std::string text = "no report from the page.\n";
  for (auto it = started.begin(); it != started.end();) {
    text += "LumoraAiDev (pid " + std::to_string(*it) + "): ";
    int status = 0;
    if (waitpid(*it, &status, WNOHANG) != *it) {
      text += "still runs\n";
      ++it;
      continue;
    }
    text += WIFEXITED(status) ? "ended with exit code " + std::to_string(WEXITSTATUS(status)) + "\n"
                              : "ended by signal " + std::to_string(WTERMSIG(status)) + "\n";
    it = started.erase(it);
  }

  const std::string server_start = std::string(kAnnotationServerName) + " start --port ";
  bool server_started = false;
  for (const std::string& line : testsupport::StandinRecordLines(record_file)) {
    if (line.rfind(server_start, 0) != 0) continue;
    server_started = true;
    const int port = std::atoi(line.c_str() + server_start.size());
    const std::optional<bool> listening = platform::IsTcpPortListening(static_cast<std::uint16_t>(port));
    text += "annotation server started on port " + std::to_string(port) + "; something listens there now: " +
            (listening ? (*listening ? "yes" : "no") : "unknown (/proc/net/tcp unreadable)") + "\n";
  }
  if (!server_started) text += "the annotation server was never started\n";

  text += std::string("The program ends its helper programs (") + kAnnotationServerName + ", " + kMarkupToolName +
          ", " + kUpdaterProgramName +
          ") by name, on the whole machine: a second instance or an updater running elsewhere on this machine "
          "can end this test's stand-ins.\nrecord:\n" +
          testsupport::ReadFile(record_file);
  return text;
}
