// Download throughput of the HTTP client against `curl -o`, both fetching the same file
// from the local test server (run in a child process so it does not count towards our
// memory). Prints one line per run and a summary. See bench/README.md.
//
//   http_download_bench [--size-mib N] [--rounds R] [--dir FOLDER]

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_support.h"
#include "common/eWebRequest/eWebRequest.h"
#include "tests/support/http/test_http_server.h"
#include "toolkit/thread.h"

extern char** environ;

namespace {

using bench::Median;
using bench::HighWaterKib;
using bench::StartServerChild;

using Clock = std::chrono::steady_clock;
constexpr char kCurl[] = "/usr/bin/curl";

struct BenchClient : eWebRequest {};

struct Options {
  std::int64_t sizeMib = 1024;
  int rounds = 5;
  std::string folder;
};

struct Run {
  double seconds = 0;
  long peakKib = 0;  // peak resident memory of the process that downloaded
  bool ok = false;
};

Options ParseOptions(int argc, char** argv) {
  Options options;
  options.folder = bench::ScratchFolder();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--size-mib") options.sizeMib = std::atoll(argv[i + 1]);
    else if (name == "--rounds") options.rounds = std::atoi(argv[i + 1]);
    else if (name == "--dir") options.folder = argv[i + 1];
  }
  return options;
}

bool WriteSourceFile(const std::string& path, std::int64_t sizeMib) {
  std::FILE* file = std::fopen(path.c_str(), "wbe");
  if (!file) return false;
  std::vector<unsigned char> block(1 << 20);
  bool ok = true;
  for (std::int64_t i = 0; i < sizeMib && ok; ++i) {
    for (std::size_t j = 0; j < block.size(); ++j) block[j] = static_cast<unsigned char>((i * 131 + j * 7) & 0xff);
    ok = std::fwrite(block.data(), 1, block.size(), file) == block.size();
  }
  return std::fclose(file) == 0 && ok;
}

std::int64_t FileSize(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

Run RunCurl(const std::string& url, const std::string& target) {
  Run run;
  std::vector<std::string> words = {kCurl, "-s", "-o", target, url};
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, kCurl, nullptr, nullptr, argv.data(), environ) != 0) return run;
  // The child's own rusage would count our memory too (the spawn shares it until exec),
  // so its high-water mark is sampled while it runs.
  int status = 0;
  for (;;) {
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) break;
    if (ended < 0) return run;
    run.peakKib = std::max(run.peakKib, HighWaterKib(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

Run RunClient(BenchClient& client, ui::FrameworkThread& uiThread, const std::string& url,
              const std::string& target) {
  Run run;
  std::atomic<bool> done{false};
  std::atomic<bool> success{false};
  auto flag = std::make_shared<ui::WeakFlag>();
  const auto start = Clock::now();
  client.DownloadFile(url, target, nullptr, flag, [](float, float, void*) {},
                      [&](std::shared_ptr<eWebRequest::eWebExchangeData> data, void*) {
                        success = data->success && data->state == 0;
                        done = true;
                      });
  while (!done) {  // the UI thread's loop, as in the program
    uiThread.loop().RunDueTasks();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.peakKib = HighWaterKib(getpid());
  run.ok = success;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  const std::string folder = options.folder + "/http-bench-" + std::to_string(getpid());
  std::filesystem::create_directories(folder);
  const std::string source = folder + "/big.bin";
  const std::string target = folder + "/download.bin";
  const double mib = static_cast<double>(options.sizeMib);
  if (!WriteSourceFile(source, options.sizeMib)) {
    std::fprintf(stderr, "cannot write %s\n", source.c_str());
    return 1;
  }

  pid_t server = -1;
  int keepAlive = -1;
  const int port = StartServerChild(
      [&source](testhttp::Server& http) { http.Script("/big.bin", testhttp::FileBody(source)); }, server, keepAlive);
  if (port == 0) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/big.bin";

  // Threads only from here on (the server child was forked before).
  const long peakBefore = HighWaterKib(getpid());
  ui::FrameworkThread uiThread("MainThread", ui::kThreadUI);
  uiThread.AttachCurrentThread();
  ui::FrameworkThread network("kThreadNetwork", ui::kThreadNetwork);
  network.Start();
  BenchClient client;

  std::vector<double> curlSpeeds, clientSpeeds;
  long curlPeak = 0, clientPeak = 0;
  bool allOk = true;
  for (int round = 0; round < options.rounds; ++round) {
    // Each run starts with no dirty pages of the one before.
    std::filesystem::remove(target);
    sync();
    const Run curl = RunCurl(url, target);
    const bool curlOk = curl.ok && FileSize(target) == FileSize(source);
    std::filesystem::remove(target);
    sync();
    const Run ours = RunClient(client, uiThread, url, target);
    const bool oursOk = ours.ok && FileSize(target) == FileSize(source);
    allOk = allOk && curlOk && oursOk;
    curlSpeeds.push_back(mib / curl.seconds);
    clientSpeeds.push_back(mib / ours.seconds);
    curlPeak = std::max(curlPeak, curl.peakKib);
    clientPeak = std::max(clientPeak, ours.peakKib);
    std::printf("round %d: curl -o %.2f s (%.0f MiB/s)%s, eWebRequest %.2f s (%.0f MiB/s)%s\n", round + 1,
                curl.seconds, mib / curl.seconds, curlOk ? "" : " FAILED", ours.seconds, mib / ours.seconds,
                oursOk ? "" : " FAILED");
  }

  const double curlMedian = Median(curlSpeeds);
  const double clientMedian = Median(clientSpeeds);
  std::printf("size %.0f MiB, %d rounds, median: curl -o %.0f MiB/s, eWebRequest %.0f MiB/s, ratio %.2f\n", mib,
              options.rounds, curlMedian, clientMedian, clientMedian / curlMedian);
  std::printf("peak resident memory: curl process %ld KiB; benchmark process %ld KiB (%ld KiB before the "
              "client existed)\n",
              curlPeak, clientPeak, peakBefore);

  client.Shutdown();
  network.Stop();
  uiThread.DetachCurrentThread();
  close(keepAlive);
  waitpid(server, nullptr, 0);
  std::filesystem::remove_all(folder);
  return allOk ? 0 : 1;
}
