#pragma once
// Small pieces every benchmark uses: its command line, the median of its rounds, where it
// writes its data, a file of patterned bytes, a process's peak memory, and a scripted HTTP server in a child process (so its threads
// never compete with the measured process for locks). Main thread of a benchmark only.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testhttp {
class Server;
}

namespace bench {

// A benchmark's command line: "--name value" pairs and switches ("--name" followed by
// another name or by nothing). The last value given for a name counts.
class CommandLine {
 public:
  CommandLine(int argc, char** argv);

  bool Has(const std::string& name) const;
  // The value read as a decimal number (its leading digits, as atoll reads them);
  // `fallback` when the option is not given.
  std::int64_t Number(const std::string& name, std::int64_t fallback) const;
  int Count(const std::string& name, int fallback) const;
  // "--dir": where the benchmark makes its data; ScratchFolder() when not given.
  std::string Folder() const;
  // Creates "<Folder()>/<name>-<process id>" for this run's data and returns it.
  std::string MakeRunFolder(const std::string& name) const;

 private:
  std::map<std::string, std::string> values_;
};

// The middle value (the upper one of an even count); 0 when there is none.
double Median(std::vector<double> values);

// TMPDIR when set, else /tmp: where a benchmark makes its data unless told "--dir".
std::string ScratchFolder();

// Writes `mib` MiB of patterned bytes (the same for every run) to path; false on failure.
bool WritePatternFile(const std::string& path, std::int64_t mib);

// One timed run: wall time, peak resident memory of the process that did the work, success.
struct Run {
  double seconds = 0;
  long peakKib = 0;
  bool ok = false;
};

// Runs argv (argv[0] a path) to its end and times it; its peak memory is sampled while it
// runs, since the child's own rusage would count ours too (the spawn shares it until exec).
// ok when it exits with 0.
Run RunSampled(const std::vector<std::string>& argv);

// VmHWM of /proc/<pid>/status: the process's peak resident memory so far; 0 if unknown.
long HighWaterKib(pid_t pid);

// Forks a child (call it before any thread exists) that runs a test HTTP server set up by
// `script` until `keep_alive` is closed. Returns the server's port, 0 on failure.
int StartServerChild(const std::function<void(testhttp::Server&)>& script, pid_t& child, int& keep_alive);

}  // namespace bench
