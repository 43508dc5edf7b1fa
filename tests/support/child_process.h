#pragma once
// Programs a test starts and waits for: the test's own children, started with the test's
// environment. Any thread.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// Starts argv[0] with the arguments that follow; the process id, or -1.
pid_t Spawn(const std::vector<std::string>& argv);

// The wait status once the child has ended; nothing when it still runs after the timeout.
std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds timeout);

// Ends, with SIGKILL, every child of this process whose program name (/proc/PID/comm) is
// name: releases a child a failing test left hanging. How many were signalled.
int KillChildrenNamed(const std::string& name);

// Lines of the stand-in programs' record file (ORVANE_STANDIN_RECORD) without their time
// stamps: "<own file name> start <arguments...>" and what other stand-ins record.
std::vector<std::string> StandinRecordLines(const std::string& record_file);

// While it lives, the processes this process's children leave behind (a detached
// launch's double fork) become its children instead of init's, so a test can wait until
// every process it caused has ended.
class AdoptOrphans {
 public:
  AdoptOrphans();
  ~AdoptOrphans();
  AdoptOrphans(const AdoptOrphans&) = delete;
  AdoptOrphans& operator=(const AdoptOrphans&) = delete;

  // Reaps children until none is left; false when some still run after the timeout.
  bool WaitUntilAllEnded(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
};

bool ExitedWithZero(const std::optional<int>& status);
bool KilledBySigkill(const std::optional<int>& status);

}  // namespace testsupport
