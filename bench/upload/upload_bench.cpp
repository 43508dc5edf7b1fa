// Upload throughput of HttpPutFile and QiniuPutFile against `curl -T`, all sending the same
// file to the local test server (run in a child process so it does not count towards our
// memory; it reads every body and keeps none), and of HttpPutFile against `curl -T` to a
// second reference server, python3's http.server with a handler that reads the body from
// `rfile` as it arrives. Prints one line per round and a summary. See bench/README.md.
//
//   upload_bench [--size-mib N] [--rounds R] [--dir FOLDER]

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_support.h"
#include "Orvane/upload/uploads.h"
#include "tests/support/http/fake_vendor.h"

namespace {

using bench::Median;
using bench::Run;
using bench::HighWaterKib;

using Clock = std::chrono::steady_clock;
constexpr char kCurl[] = "/usr/bin/curl";
constexpr char kPutPath[] = "/put";
constexpr char kPython[] = "/usr/bin/python3";

// The plain reference server: answers 201 when the whole body arrived, prints its port.
constexpr char kPythonServer[] = R"(import http.server
class Put(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    def do_PUT(self):
        left = int(self.headers["Content-Length"])
        while left > 0:
            chunk = self.rfile.read(min(left, 65536))
            if not chunk:
                break
            left -= len(chunk)
        self.send_response(201 if left == 0 else 400)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Put)
print(server.server_address[1], flush=True)
server.serve_forever()
)";

struct Ports {
  int put = 0;
  int vendor = 0;
};

// The servers run in a child forked before any thread exists; they answer until its
// standard input (our pipe) closes. The PUT endpoint answers 201 only when the whole file
// arrived.
Ports StartServerChild(const std::string& token, std::int64_t size, pid_t& child, int& keepAlive) {
  int portPipe[2], lifePipe[2];
  if (pipe2(portPipe, O_CLOEXEC) != 0 || pipe2(lifePipe, O_CLOEXEC) != 0) return {};
  child = fork();
  if (child < 0) return {};
  if (child == 0) {
    close(portPipe[0]);
    close(lifePipe[1]);
    {
      testhttp::Server put;
      put.KeepBodiesUpTo(0);
      put.Script(kPutPath, [size](const testhttp::Request& request) {
        return testhttp::Status(request.bodySize == size ? 201 : 400);
      });
      testhttp::FakeVendor vendor(token, testhttp::Server::Scheme::kHttp, false);
      const Ports ports{put.Port(), vendor.server().Port()};
      if (write(portPipe[1], &ports, sizeof ports) != sizeof ports) _exit(1);
      char byte;
      while (read(lifePipe[0], &byte, 1) > 0) {
      }
    }
    _exit(0);
  }
  close(portPipe[1]);
  close(lifePipe[0]);
  keepAlive = lifePipe[1];
  Ports ports;
  if (read(portPipe[0], &ports, sizeof ports) != sizeof ports) ports = {};
  close(portPipe[0]);
  return ports;
}

// Starts the python3 reference server; its port, 0 on failure.
int StartPythonServer(pid_t& child) {
  int portPipe[2];
  if (pipe2(portPipe, O_CLOEXEC) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, portPipe[1], STDOUT_FILENO);
  std::vector<std::string> words = {kPython, "-c", kPythonServer};
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const bool started = posix_spawn(&child, kPython, &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  close(portPipe[1]);
  // The whole line: python3 may write the port and its line end apart, and closing the
  // pipe between the two would end the server with a broken pipe.
  std::string line;
  char byte = 0;
  while (started && line.size() < 16 && read(portPipe[0], &byte, 1) == 1 && byte != '\n') line += byte;
  close(portPipe[0]);
  return byte == '\n' ? std::atoi(line.c_str()) : 0;
}

// Runs an upload of ours with its printed lines sent to /dev/null.
Run RunOurs(const std::function<UploadResult()>& upload, int wanted) {
  std::fflush(nullptr);
  const int savedOut = dup(STDOUT_FILENO);
  const int savedErr = dup(STDERR_FILENO);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(null, STDOUT_FILENO);
  dup2(null, STDERR_FILENO);
  Run run;
  const auto start = Clock::now();
  const UploadResult result = upload();
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::fflush(nullptr);
  dup2(savedOut, STDOUT_FILENO);
  dup2(savedErr, STDERR_FILENO);
  close(savedOut);
  close(savedErr);
  close(null);
  run.ok = result.code == wanted;
  run.peakKib = HighWaterKib(getpid());
  if (!run.ok) std::fprintf(stderr, "upload failed: %d %s\n", result.code, result.message.c_str());
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::CommandLine options(argc, argv);
  const std::int64_t sizeMib = options.Number("--size-mib", 1024);
  const int rounds = options.Count("--rounds", 5);
  const std::string folder = options.MakeRunFolder("upload-bench");
  const std::string source = folder + "/package.zip";
  const double mib = static_cast<double>(sizeMib);
  if (!bench::WritePatternFile(source, sizeMib)) {
    std::fprintf(stderr, "cannot write %s\n", source.c_str());
    return 1;
  }
  const std::string token = testhttp::MakeUploadToken("bench-bucket");
  // The vendor upload's resume records go to a temporary folder of the benchmark's own.
  setenv("XDG_CACHE_HOME", (folder + "/cache").c_str(), 1);

  pid_t server = -1;
  int keepAlive = -1;
  const Ports ports = StartServerChild(token, sizeMib << 20, server, keepAlive);
  if (ports.put == 0 || ports.vendor == 0) {
    std::fprintf(stderr, "servers did not start\n");
    return 1;
  }
  pid_t python = -1;
  const int pythonPort = StartPythonServer(python);
  if (pythonPort == 0) {
    std::fprintf(stderr, "the python3 server did not start\n");
    return 1;
  }
  const std::string putUrl = "http://127.0.0.1:" + std::to_string(ports.put) + kPutPath;
  const std::string pythonUrl = "http://127.0.0.1:" + std::to_string(pythonPort) + kPutPath;
  const std::string vendorHost = "http://127.0.0.1:" + std::to_string(ports.vendor);

  const long peakBefore = HighWaterKib(getpid());
  std::vector<double> curlSpeeds, putSpeeds, vendorSpeeds, pyCurlSpeeds, pyPutSpeeds;
  long curlPeak = 0, oursPeak = 0;
  bool allOk = true;
  for (int round = 0; round < rounds; ++round) {
    const Run curl = bench::RunSampled({kCurl, "-s", "-f", "-o", "/dev/null", "-T", source, putUrl});
    const Run put = RunOurs([&] { return HttpPutFile(putUrl, source); }, 201);
    const Run vendor = RunOurs([&] { return QiniuPutFile(vendorHost, token, "bench.zip", source); }, 200);
    const Run pyCurl = bench::RunSampled({kCurl, "-s", "-f", "-o", "/dev/null", "-T", source, pythonUrl});
    const Run pyPut = RunOurs([&] { return HttpPutFile(pythonUrl, source); }, 201);
    allOk = allOk && curl.ok && put.ok && vendor.ok && pyCurl.ok && pyPut.ok;
    curlSpeeds.push_back(mib / curl.seconds);
    putSpeeds.push_back(mib / put.seconds);
    vendorSpeeds.push_back(mib / vendor.seconds);
    pyCurlSpeeds.push_back(mib / pyCurl.seconds);
    pyPutSpeeds.push_back(mib / pyPut.seconds);
    curlPeak = std::max(curlPeak, curl.peakKib);
    oursPeak = std::max({oursPeak, put.peakKib, vendor.peakKib});
    std::printf("round %d: curl -T %.2f s (%.0f MiB/s)%s, HttpPutFile %.2f s (%.0f MiB/s)%s, "
                "QiniuPutFile %.2f s (%.0f MiB/s)%s\n",
                round + 1, curl.seconds, mib / curl.seconds, curl.ok ? "" : " FAILED", put.seconds,
                mib / put.seconds, put.ok ? "" : " FAILED", vendor.seconds, mib / vendor.seconds,
                vendor.ok ? "" : " FAILED");
    std::printf("         python3 server: curl -T %.2f s (%.0f MiB/s)%s, HttpPutFile %.2f s (%.0f MiB/s)%s\n",
                pyCurl.seconds, mib / pyCurl.seconds, pyCurl.ok ? "" : " FAILED", pyPut.seconds, mib / pyPut.seconds,
                pyPut.ok ? "" : " FAILED");
  }

  const double curlMedian = Median(curlSpeeds);
  std::printf("size %.0f MiB, %d rounds, median: curl -T %.0f MiB/s, HttpPutFile %.0f MiB/s (ratio %.2f), "
              "QiniuPutFile %.0f MiB/s (ratio %.2f)\n",
              mib, rounds, curlMedian, Median(putSpeeds), Median(putSpeeds) / curlMedian,
              Median(vendorSpeeds), Median(vendorSpeeds) / curlMedian);
  std::printf("python3 server, median: curl -T %.0f MiB/s, HttpPutFile %.0f MiB/s (ratio %.2f)\n",
              Median(pyCurlSpeeds), Median(pyPutSpeeds), Median(pyPutSpeeds) / Median(pyCurlSpeeds));
  std::printf("peak resident memory: curl process %ld KiB; benchmark process %ld KiB (%ld KiB before the "
              "first upload)\n",
              curlPeak, oursPeak, peakBefore);

  close(keepAlive);
  waitpid(server, nullptr, 0);
  kill(python, SIGTERM);
  waitpid(python, nullptr, 0);
  std::filesystem::remove_all(folder);
  return allOk ? 0 : 1;
}
