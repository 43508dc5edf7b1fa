// Download throughput of the HTTP client against `curl -o`, both fetching the same file
// from the local test server (run in a child process so it does not count towards our
// memory). Prints one line per run and a summary. See bench/README.md.
//
//   http_download_bench [--size-mib N] [--rounds R] [--dir FOLDER]

#include <fcntl.h>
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
#include "services/eWebRequest/eWebRequest.h"
#include "tests/support/http/test_http_server.h"
#include "toolkit/thread.h"

namespace {

using bench::Median;
using bench::Run;
using bench::HighWaterKib;
using bench::StartServerChild;

using Clock = std::chrono::steady_clock;
// Full path, because RunSampled starts it with posix_spawn, which does not search PATH.
constexpr char kCurl[] = "/usr/bin/curl";

struct BenchClient : eWebRequest {};

// -1 when stat fails, so a missing download never matches the size of an existing source.
std::int64_t FileSize(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

// Starts the download and pumps the UI thread's due tasks until the completion callback sets done.
// The flags are atomic because the callback may run on whichever thread delivers it. peakKib is
// the whole process's high-water mark so far, so it includes memory from before the client existed
// and never drops from one round to the next.
Run RunClient(BenchClient& client, ui::FrameworkThread& uiThread, const std::string& url,
              const std::string& target) {
  Run run;
  std::atomic<bool> done{false};
  std::atomic<bool> success{false};
  auto flag = std::make_shared<ui::WeakFlag>();
  const auto start = Clock::now();
  client.DownloadFile(url, target, nullptr, flag, [](float, float, void*) {},
                      [&](std::shared_ptr<eWebRequest::eWebExchangeData> data, void*) {
                        // A run counts as successful only when the exchange reports success and
                        // state 0.
                        success = data->success && data->state == 0;
                        done = true;
                      });
  // The 1 ms sleep can add up to about a millisecond to each measured time.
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
  const bench::CommandLine options(argc, argv);
  const std::int64_t sizeMib = options.Number("--size-mib", 1024);
  const int rounds = options.Count("--rounds", 5);
  const std::string folder = options.MakeRunFolder("http-bench");
  const std::string source = folder + "/big.bin";
  const std::string target = folder + "/download.bin";
  const double mib = static_cast<double>(sizeMib);
  if (!bench::WritePatternFile(source, sizeMib)) {
    std::fprintf(stderr, "cannot write %s\n", source.c_str());
    return 1;
  }

  pid_t server = -1;
  int keepAlive = -1;
  // Must run before uiThread and network are created, because fork copies only the calling thread.
  const int port = StartServerChild(
      [&source](testhttp::Server& http) { http.Script("/big.bin", testhttp::FileBody(source)); }, server, keepAlive);
  // 0 is StartServerChild's failure value.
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
  for (int round = 0; round < rounds; ++round) {
    // Each run starts with no dirty pages of the one before.
    std::filesystem::remove(target);
    // Flushes the previous download's dirty pages so they are not written back while the next run
    // is being timed.
    sync();
    const Run curl = bench::RunSampled({kCurl, "-s", "-o", target, url});
    // Exit status 0 alone is not enough; the file must also have the source's exact size.
    const bool curlOk = curl.ok && FileSize(target) == FileSize(source);
    std::filesystem::remove(target);
    sync();
    const Run ours = RunClient(client, uiThread, url, target);
    const bool oursOk = ours.ok && FileSize(target) == FileSize(source);
    allOk = allOk && curlOk && oursOk;
    // MiB per second, e.g. 1024 MiB in 2.0 s gives 512.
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
              rounds, curlMedian, clientMedian, clientMedian / curlMedian);
  std::printf("peak resident memory: curl process %ld KiB; benchmark process %ld KiB (%ld KiB before the "
              "client existed)\n",
              curlPeak, clientPeak, peakBefore);

  // Tear-down order: the client first, then the network thread it uses, then detach. Closing
  // keepAlive gives the server child end of file, so it exits and waitpid can reap it.
  client.Shutdown();
  network.Stop();
  uiThread.DetachCurrentThread();
  close(keepAlive);
  waitpid(server, nullptr, 0);
  std::filesystem::remove_all(folder);
  return allOk ? 0 : 1;
}
