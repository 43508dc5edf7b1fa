#pragma once
// Small pieces every benchmark uses: the median of its rounds, where it writes its data,
// a process's peak memory, and a scripted HTTP server in a child process (so its threads
// never compete with the measured process for locks). Main thread of a benchmark only.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace testhttp {
class Server;
}

namespace bench {

// The middle value (the upper one of an even count); 0 when there is none.
double Median(std::vector<double> values);

// TMPDIR when set, else /tmp: where a benchmark makes its data unless told "--dir".
std::string ScratchFolder();

// VmHWM of /proc/<pid>/status: the process's peak resident memory so far; 0 if unknown.
long HighWaterKib(pid_t pid);

// Forks a child (call it before any thread exists) that runs a test HTTP server set up by
// `script` until `keep_alive` is closed. Returns the server's port, 0 on failure.
int StartServerChild(const std::function<void(testhttp::Server&)>& script, pid_t& child, int& keep_alive);

}  // namespace bench
