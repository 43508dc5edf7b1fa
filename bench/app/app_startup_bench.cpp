// Start-up benchmark of the main program against the engine floor.
//
// Each round starts, in a private state folder (HOME, XDG folders) per contestant that
// a first, unmeasured start has filled (so every measured start is a later start):
//   - LumoraAiDev in an install folder of its own with the window tests' start page and
//     the stand-in annotation server, and
//   - bare_webkit_window: a bare WebKitGTK window loading the same page from the same
//     pack (with the stand-in server started beside it),
// and measures the time from starting the process to the page's first "SoftInvokerInit"
// (the page reports it to the stand-in server at once, which notes the time), then,
// after an idle pause, the resident memory of the process and of its whole process tree
// (the browser's web and network processes; the stand-in server is not counted).
//
//   app_startup_bench [--rounds 5] [--idle-seconds 5]
//
// Needs a display (run it under xvfb-run). Exit code 1 when a start did not reach the
// page's greeting within 60 seconds.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_support.h"

extern char** environ;

namespace {

using bench::Median;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

long long RealtimeNs() {
  timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    if (!overrides.contains(text.substr(0, text.find('=')))) environment.push_back(text);
  }
  for (const auto& [name, value] : overrides) environment.push_back(name + "=" + value);
  std::vector<char*> args, env;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  for (const std::string& entry : environment) env.push_back(const_cast<char*>(entry.c_str()));
  args.push_back(nullptr);
  env.push_back(nullptr);
  pid_t pid = -1;
  return posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), env.data()) == 0 ? pid : -1;
}

// Time stamp of the first "GET /SoftInvokerInit" in the stand-in's record.
std::optional<long long> WaitForGreeting(const std::string& record, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(record);
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(" GET /SoftInvokerInit") != std::string::npos) return std::stoll(line);
    }
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

long ResidentKib(pid_t pid) {
  const std::string status = ReadText("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

// The process and every descendant except the stand-in server.
std::vector<pid_t> ProcessTree(pid_t root) {
  std::map<pid_t, pid_t> parents;
  std::map<pid_t, std::string> names;
  DIR* proc = opendir("/proc");
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    parents[pid] = std::atoi(stat.c_str() + close + 4);  // ") S <ppid>"
    names[pid] = stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
  }
  closedir(proc);
  std::vector<pid_t> tree = {root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, parent] : parents) {
      if (parent == tree[i] && names[pid] != "ostrelvan") tree.push_back(pid);
    }
  }
  return tree;
}

std::uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

void EndAndReap(pid_t pid, int signal) {
  kill(pid, signal);
  for (int waited = 0; waited < 2000; ++waited) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

struct Sample {
  double startup_ms = 0;
  long main_kib = 0;
  long tree_kib = 0;
};

class Bench {
 public:
  Bench(std::string work, int idle_seconds) : work_(std::move(work)), idle_(idle_seconds) {
    install_ = work_ + "/install/";
    fs::create_directories(install_);
    fs::copy_file(LUMORA_EXE, install_ + "LumoraAiDev");
    fs::copy_file(E2E_PACK, install_ + "ui.pack");
    fs::copy_file(STANDIN_OSTRELVAN, install_ + "ostrelvan");
  }

  std::optional<Sample> Run(bool program) {
    const std::string state = work_ + "/state-" + (program ? "program" : "bare") + "/";
    fs::remove(state + "record.txt");
    for (const char* folder : {"home", "config", "cache"}) fs::create_directories(state + folder);
    const std::map<std::string, std::string> env = {
        {"HOME", state + "home"},
        {"XDG_CONFIG_HOME", state + "config"},
        {"XDG_CACHE_HOME", state + "cache"},
        {"ORVANE_STANDIN_RECORD", state + "record.txt"},
    };
    pid_t server = -1;
    if (!program) {
      server = Spawn({install_ + "ostrelvan", "--port", std::to_string(FreePort())}, env);
    }
    const std::string port = server > 0 ? ReadPort(state + "record.txt") : "";
    const long long started = RealtimeNs();
    const pid_t pid = program ? Spawn({install_ + "LumoraAiDev"}, env)
                              : Spawn({BARE_WINDOW, install_ + "ui.pack", port}, env);
    const std::optional<long long> greeted = WaitForGreeting(state + "record.txt", 60s);
    std::optional<Sample> sample;
    if (greeted) {
      std::this_thread::sleep_for(std::chrono::seconds(idle_));
      sample = Sample{static_cast<double>(*greeted - started) / 1e6, ResidentKib(pid), 0};
      for (pid_t member : ProcessTree(pid)) sample->tree_kib += ResidentKib(member);
    }
    EndAndReap(pid, SIGTERM);
    if (server > 0) EndAndReap(server, SIGKILL);
    return sample;
  }

 private:
  // The port the stand-in was started with, once it has noted its start.
  static std::string ReadPort(const std::string& record) {
    for (int waited = 0; waited < 500; ++waited) {
      const std::string text = ReadText(record);
      const std::size_t at = text.find("--port ");
      if (at != std::string::npos) return text.substr(at + 7, text.find_first_of(" \n", at + 7) - at - 7);
      std::this_thread::sleep_for(10ms);
    }
    return "0";
  }

  std::string work_;
  std::string install_;
  int idle_;
};

}  // namespace

int main(int argc, char** argv) {
  const bench::CommandLine line(argc, argv);
  const int rounds = line.Count("--rounds", 5);
  const int idle_seconds = line.Count("--idle-seconds", 5);
  if (!getenv("DISPLAY")) {
    std::fprintf(stderr, "needs a display: run it under xvfb-run\n");
    return 2;
  }
  const char* tmp = getenv("TMPDIR");
  std::string work = std::string(tmp && *tmp ? tmp : "/tmp") + "/lumora-startup-bench-XXXXXX";
  if (!mkdtemp(work.data())) return 2;

  int failures = 0;
  {
    Bench bench(work, idle_seconds);
    std::vector<double> times[2], main_kib[2], tree_kib[2];
    for (int kind = 0; kind < 2; ++kind) bench.Run(kind == 0);  // first starts fill the state folders
    for (int round = 0; round < rounds; ++round) {
      for (int kind = 0; kind < 2; ++kind) {
        const std::optional<Sample> sample = bench.Run(kind == 0);
        const char* name = kind == 0 ? "LumoraAiDev" : "bare WebKitGTK window";
        if (!sample) {
          std::printf("round %d %-22s no greeting within 60 s\n", round + 1, name);
          ++failures;
          continue;
        }
        std::printf("round %d %-22s start to SoftInvokerInit %7.1f ms, idle RSS %6ld KiB (with web processes %6ld KiB)\n",
                    round + 1, name, sample->startup_ms, sample->main_kib, sample->tree_kib);
        times[kind].push_back(sample->startup_ms);
        main_kib[kind].push_back(static_cast<double>(sample->main_kib));
        tree_kib[kind].push_back(static_cast<double>(sample->tree_kib));
      }
    }
    std::printf("\nmedian                    start (ms)   idle RSS (KiB)   with web processes (KiB)\n");
    for (int kind = 0; kind < 2; ++kind) {
      std::printf("%-24s %10.1f %16.0f %26.0f\n", kind == 0 ? "LumoraAiDev" : "bare WebKitGTK window",
                  Median(times[kind]), Median(main_kib[kind]), Median(tree_kib[kind]));
    }
    if (Median(times[1]) > 0 && Median(main_kib[1]) > 0 && Median(tree_kib[1]) > 0) {
      std::printf("ratio program / bare       %10.2f %16.2f %26.2f\n", Median(times[0]) / Median(times[1]),
                  Median(main_kib[0]) / Median(main_kib[1]), Median(tree_kib[0]) / Median(tree_kib[1]));
    }
  }
  fs::remove_all(work);
  return failures == 0 ? 0 : 1;
}
