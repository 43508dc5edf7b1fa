#include "tests/Orvane/app/missing_report.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <vector>

#include "common/misctools/misctools.h"
#include "platform/proc_scan.h"
#include "platform/tcp_ports.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace {

// The processes holding a socket that listens on the port, each as "pid N (name, started
// by pid M)", found through the sockets' inodes in /proc/net/tcp(6) and /proc/PID/fd.
std::vector<std::string> ListenersOn(std::uint16_t port) {
  std::set<std::string> sockets;
  // Both the IPv4 and the IPv6 table, since a server may listen on either one.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream rows(testsupport::ReadFile(table));
    std::string row;
    std::getline(rows, row);  // the heading
    while (std::getline(rows, row)) {
      std::istringstream fields(row);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // `local` is "hexaddress:hexport" and the inode is the tenth field; the fields in between
      // are read only to step past them.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const std::size_t colon = local.rfind(':');
      // In the kernel's table, state 0A is the listening state, so sockets in any other state are
      // skipped.
      if (state != "0A" || colon == std::string::npos) continue;
      // The port is hexadecimal: "0100007F:1F90" gives 0x1F90, which is 8080.
      if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port) sockets.insert("socket:[" + inode + "]");
    }
  }
  std::vector<std::string> listeners;
  std::error_code error;
  // With error codes instead of exceptions, an unreadable /proc yields no listeners, and a process
  // whose fd folder cannot be read is skipped.
  for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pid_text = process.path().filename().string();
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    bool holds = false;
    std::error_code fd_error;
    for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", fd_error)) {
      std::error_code link_error;
      // A socket descriptor's link reads "socket:[inode]", the same form as the strings stored
      // above; a failed read gives an empty path, which matches nothing.
      holds = holds || sockets.count(std::filesystem::read_symlink(fd.path(), link_error).string()) > 0;
    }
    if (!holds) continue;
    // "pid (comm) state ppid ...": the parent follows the state after the last ")".
    const std::string stat = testsupport::ReadFile(process.path().string() + "/stat");
    // If no ")" is found, npos + 1 wraps to 0 and the whole text is parsed. The last ")" is used
    // because the command name may itself contain one.
    std::istringstream rest(stat.substr(std::min(stat.rfind(')') + 1, stat.size())));
    std::string state, parent;
    rest >> state >> parent;
    // pid_text holds only digits here, so stol cannot fail on its form.
    const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
    listeners.push_back("pid " + pid_text + " (" + platform::ProcessExecutableName(pid) + ", started by pid " +
                        parent + ")");
  }
  return listeners;
}

}  // namespace

std::string MissingReportText(std::set<pid_t>& started, const std::string& record_file) {
  std::string text = "no report from the page.\n";
  for (auto it = started.begin(); it != started.end();) {
    text += "LumoraAiDev (pid " + std::to_string(*it) + "): ";
    int status = 0;
    // WNOHANG returns 0 while the child runs. That result, and -1 for a pid that cannot be waited
    // for, are both reported as "still runs", and the pid stays in the set.
    if (waitpid(*it, &status, WNOHANG) != *it) {
      text += "still runs\n";
      ++it;
      continue;
    }
    text += WIFEXITED(status) ? "ended with exit code " + std::to_string(WEXITSTATUS(status)) + "\n"
                              : "ended by signal " + std::to_string(WTERMSIG(status)) + "\n";
    // erase returns the next element, so the loop goes on without an invalid iterator.
    it = started.erase(it);
  }

  const std::string server_start = std::string(kAnnotationServerName) + " start --port ";
  bool server_started = false;
  for (const std::string& line : testsupport::StandinRecordLines(record_file)) {
    // rfind at position 0 is a prefix test; lines that start anything else are ignored.
    if (line.rfind(server_start, 0) != 0) continue;
    server_started = true;
    // atoi stops at the first non-digit, so any text after the port number does not matter.
    const int port = std::atoi(line.c_str() + server_start.size());
    const std::optional<bool> listening = platform::IsTcpPortListening(static_cast<std::uint16_t>(port));
    text += "annotation server started on port " + std::to_string(port) + "; something listens there now: " +
            (listening ? (*listening ? "yes" : "no") : "unknown (/proc/net/tcp unreadable)") + "\n";
    for (const std::string& listener : ListenersOn(static_cast<std::uint16_t>(port))) {
      text += "  listening: " + listener + "\n";
    }
  }
  if (!server_started) text += "the annotation server was never started\n";

  text += std::string("The program ends its helper programs (") + kAnnotationServerName + ", " + kMarkupToolName +
          ", " + kUpdaterProgramName +
          ") by name, on the whole machine: a second instance or an updater running elsewhere on this machine "
          "can end this test's stand-ins.\nrecord:\n" +
          testsupport::ReadFile(record_file);
  return text;
}
