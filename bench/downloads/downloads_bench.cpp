// A "releaseDataToLocal" chain of three large archives from the local test server (run in
// a child process), against `curl -o` + `7zz x` + `mv` of the same archives. The chain's
// time is split into transfer, unpack and move by watching the data folder: the
// "<archive>.tmp~" file exists while an archive travels, the archive itself while it is
// unpacked, neither while its data is encrypted and moved. See bench/README.md.
//
//   downloads_bench [--archive-mib N] [--rounds R] [--dir FOLDER]

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/support/bench_support.h"
#include "Orvane/router/eJSRouteCmd.h"
#include "services/eWebRequest/eWebRequest.h"
#include "common/misctools/misctools.h"
#include "tests/support/fake_cef_control.h"
#include "tests/support/http/test_http_server.h"
#include "toolkit/thread.h"

namespace {

using bench::Median;
using bench::StartServerChild;

using Clock = std::chrono::steady_clock;
// The number of archives in one chain, and the size of each part file inside an archive.
constexpr int kArchives = 3;
// Parts per archive are archiveMib / kPartMib using integer division: 200 gives 25 parts, and a
// size that is not a multiple of 8 loses its remainder.
constexpr std::int64_t kPartMib = 8;
constexpr char kAppID[] = "benchapp";
constexpr char kCurl[] = "/usr/bin/curl";
constexpr char kSevenZip[] = "/usr/bin/7zz";
constexpr char kMove[] = "/usr/bin/mv";

struct Options {
  std::int64_t archiveMib = 200;
  int rounds = 3;
  // Filled from bench::CommandLine::Folder(); every file the benchmark makes goes below it.
  std::string folder;
};

// Seconds of one chain, by phase.
struct Split {
  double transfer = 0;
  double unpack = 0;
  double move = 0;
  double total = 0;
  // Set only when the chain or the tool run reports success; it is false by default.
  bool ok = false;
};

Options ParseOptions(int argc, char** argv) {
  const bench::CommandLine line(argc, argv);
  Options options;
  options.archiveMib = line.Number("--archive-mib", options.archiveMib);
  options.rounds = line.Count("--rounds", options.rounds);
  options.folder = line.Folder();
  return options;
}

// Runs a program hidden, with `folder` as its working directory; the output is thrown away, and
// callers treat 0 as success.
int Run(const std::vector<std::string>& argv, const std::string& folder = "") {
  std::string output;
  return RunProcessHidden(argv, folder, output);
}

// Archive i holds "benchapp/<i>/part<k>.bin" (8 MiB parts of poorly compressible bytes,
// stored) and a small task file: about archive_mib MiB.
bool WriteArchive(const std::string& folder, int index, std::int64_t archiveMib, const std::string& archive) {
  // The source tree is built under a folder of its own, packed, and then removed whether or not
  // packing worked.
  const std::string source = folder + "/source" + std::to_string(index);
  const std::string version = source + "/" + kAppID + "/" + std::to_string(index);
  std::filesystem::create_directories(version);
  // One 8 MiB buffer is refilled for each part, so memory use stays at a single part.
  std::vector<unsigned char> block(kPartMib << 20);
  // The seed depends on the index, so each archive's bytes differ from the others, yet every run
  // repeats them exactly; the loop below advances the state with xorshift steps.
  std::uint64_t state = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(index + 1);
  for (std::int64_t part = 0; part < archiveMib / kPartMib; ++part) {
    for (unsigned char& byte : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      byte = static_cast<unsigned char>(state);
    }
    // The "e" in the mode is glibc's close-on-exec flag, which keeps the file out of the 7zz
    // child.
    std::FILE* file = std::fopen((version + "/part" + std::to_string(part) + ".bin").c_str(), "wbe");
    if (!file || std::fwrite(block.data(), 1, block.size(), file) != block.size() || std::fclose(file) != 0) {
      return false;
    }
  }
  std::FILE* task = std::fopen((version + "/task.json").c_str(), "we");
  if (!task || std::fputs(R"({"name":"bench","steps":[1,2,3]})", task) < 0 || std::fclose(task) != 0) return false;
  // 7zz runs inside `source` and is given kAppID, so paths in the archive begin with
  // "benchapp/<index>/"; -mx0 stores the data without compressing it.
  const bool packed = Run({kSevenZip, "a", "-tzip", "-mx0", "-sae", "-spd", "-bd", "-y", "--", archive, kAppID},
                          source) == 0;
  std::filesystem::remove_all(source);
  return packed;
}

// What the data folder shows of the chain: 'T' an archive travels, 'U' an archive waits
// for (or is in) its unpacking, 'M' neither.
char ChainPhase(const std::string& dataFolder) {
  // The result is 'M' if the folder cannot be opened or has no "down_load_" entries. A ".tmp~"
  // entry ends the scan with 'T', so one travelling archive outweighs any waiting ones.
  char phase = 'M';
  if (DIR* dir = opendir(dataFolder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (!name.starts_with("down_load_")) continue;
      phase = name.ends_with(".tmp~") ? 'T' : 'U';
      if (phase == 'T') break;
    }
    closedir(dir);
  }
  return phase;
}

// Looks through every page call recorded so far for a callAsyncJavascript whose asyncID matches,
// and copies its "data" string into `answer`.
bool Answered(const testsupport::FakeCefControl& page, const std::string& id, std::string& answer) {
  for (const auto& call : page.page_calls()) {
    if (call.function != "callAsyncJavascript") continue;
    const auto wire = nlohmann::json::parse(call.json_params);
    if (wire["asyncID"] == id) {
      answer = wire["data"];
      return true;
    }
  }
  return false;
}

Split RunChain(eJSRouteCmd& router, ui::FrameworkThread& uiThread, testsupport::FakeCefControl& page,
               const std::vector<std::string>& urls, const std::string& dataFolder, int round) {
  Split split;
  // The page keeps its calls from earlier rounds, so each round's id has to be new for Answered to
  // find only this round's reply.
  const std::string id = "bench-" + std::to_string(round);
  const std::string param = nlohmann::json{{"fileUrls", urls}, {"appID", kAppID}}.dump();
  auto last = Clock::now();
  const auto start = last;
  (*router.FindHandler("releaseDataToLocal"))(PageCall(router, &page, id, ""), param);
  std::string answer;
  char phase = ChainPhase(dataFolder);
  // The UI thread is this thread, so its due tasks are run here by hand; without that the chain
  // would never move forward.
  while (!Answered(page, id, answer)) {
    uiThread.loop().RunDueTasks();
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    const auto now = Clock::now();
    // Each slice of time goes to the phase seen at its start: a slice that begins with a ".tmp~"
    // file present counts as transfer, even if the file vanished during it.
    const double seconds = std::chrono::duration<double>(now - last).count();
    (phase == 'T' ? split.transfer : phase == 'U' ? split.unpack : split.move) += seconds;
    last = now;
    phase = ChainPhase(dataFolder);
  }
  split.total = std::chrono::duration<double>(Clock::now() - start).count();
  // Success needs the answer to be exactly {"code":0}; any other code, or extra fields, counts as
  // failure.
  split.ok = answer == R"({"code":0})";
  return split;
}

// What a user does by hand: fetch, unpack into a staging folder, move the application's
// folder into the data folder, delete the archive.
Split RunTools(const std::vector<std::string>& urls, const std::string& dataFolder, const std::string& staging) {
  // Every archive is downloaded to the same "download.zip" in the data folder, and the loop stops
  // after the first step that fails.
  Split split;
  split.ok = true;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < urls.size() && split.ok; ++i) {
    const std::string archive = dataFolder + "/download.zip";
    auto mark = Clock::now();
    // -f makes curl return a failure on an HTTP error status instead of saving the error page.
    split.ok = Run({kCurl, "-s", "-f", "-o", archive, urls[i]}) == 0;
    split.transfer += std::chrono::duration<double>(Clock::now() - mark).count();
    mark = Clock::now();
    // The archive is deleted even if extraction failed, and the deletion time counts toward
    // unpack.
    split.ok = split.ok && Run({kSevenZip, "x", "-aoa", "-o" + staging, "-spd", "-bd", "-y", "--", archive}) == 0;
    std::filesystem::remove(archive);
    split.unpack += std::chrono::duration<double>(Clock::now() - mark).count();
    mark = Clock::now();
    const std::string app = dataFolder + "/" + kAppID;
    std::filesystem::create_directories(app);
    // Moves staging/benchapp/<i> into data/benchapp, where the chain puts the same folder.
    split.ok = split.ok && Run({kMove, "-t", app, staging + "/" + kAppID + "/" + std::to_string(i)}) == 0;
    split.move += std::chrono::duration<double>(Clock::now() - mark).count();
  }
  split.total = std::chrono::duration<double>(Clock::now() - start).count();
  return split;
}

// Every part file of every archive arrived with its size.
bool AllInPlace(const std::string& dataFolder, std::int64_t archiveMib) {
  // Checks every part's size against 8 MiB. A missing file sets `error`, and file_size then
  // returns static_cast<uintmax_t>(-1), which never matches, so the check fails.
  for (int i = 0; i < kArchives; ++i) {
    for (std::int64_t part = 0; part < archiveMib / kPartMib; ++part) {
      const std::string path = dataFolder + "/" + kAppID + "/" + std::to_string(i) + "/part" +
                               std::to_string(part) + ".bin";
      std::error_code error;
      if (std::filesystem::file_size(path, error) != static_cast<std::uintmax_t>(kPartMib << 20)) return false;
    }
  }
  return true;
}

// The line ends with " FAILED" when the run's own success flag is false.
void Print(const char* name, const Split& split) {
  std::printf("  %-22s transfer %6.2f s, unpack %6.2f s, move %6.2f s, total %6.2f s%s\n", name, split.transfer,
              split.unpack, split.move, split.total, split.ok ? "" : " FAILED");
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  // The process id in the folder name keeps runs that share a folder from clashing.
  const std::string folder = options.folder + "/downloads-bench-" + std::to_string(getpid());
  const std::string dataFolder = folder + "/root/orvane";
  const std::string toolsStaging = folder + "/tools-staging";
  std::filesystem::create_directories(dataFolder);
  // The program's temporary folder (and so its staging folder) lies beside the data.
  setenv("XDG_CACHE_HOME", (folder + "/cache").c_str(), 1);

  std::vector<std::string> archives;
  for (int i = 0; i < kArchives; ++i) {
    archives.push_back(folder + "/a" + std::to_string(i) + ".zip");
    if (!WriteArchive(folder, i, options.archiveMib, archives.back())) {
      std::fprintf(stderr, "cannot write %s\n", archives.back().c_str());
      return 1;
    }
  }
  pid_t server = -1;
  int keepAlive = -1;
  // Archives are written before the fork so the child can serve them from their paths. A returned
  // port of 0 means the server did not start; on success `server` and `keepAlive` are filled in.
  const int port = StartServerChild(
      [&archives](testhttp::Server& http) {
        for (std::size_t i = 0; i < archives.size(); ++i) {
          http.Script("/a" + std::to_string(i) + ".zip", testhttp::FileBody(archives[i]));
        }
      },
      server, keepAlive);
  if (port == 0) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }
  std::vector<std::string> urls;
  for (int i = 0; i < kArchives; ++i) {
    urls.push_back("http://127.0.0.1:" + std::to_string(port) + "/a" + std::to_string(i) + ".zip");
  }

  // Threads only from here on (the server child was forked before).
  ui::FrameworkThread uiThread("MainThread", ui::kThreadUI);
  // The main thread becomes the UI thread, so RunChain can run its tasks directly.
  uiThread.AttachCurrentThread();
  ui::FrameworkThread network("kThreadNetwork", ui::kThreadNetwork);
  network.Start();
  testsupport::FakeCefControl page;
  bool allOk = true;
  {
    // The router lives in this block, so it is destroyed before the network request shutdown and
    // the thread stops below.
    eJSRouteCmd router(folder + "/");
    router.context().SetServices(ProcessCommandServices());
    router.context().SetDataFolders(dataFolder, folder + "/root/models", folder + "/root/assets");

    std::vector<double> ours, tools;
    for (int round = 0; round < options.rounds; ++round) {
      std::printf("round %d:\n", round + 1);
      // Each run starts from an empty data folder, and sync writes earlier dirty pages to disk so
      // the run before does not slow this one's timing.
      std::filesystem::remove_all(dataFolder);
      std::filesystem::create_directories(dataFolder);
      sync();
      const Split chain = RunChain(router, uiThread, page, urls, dataFolder, round);
      const bool chainOk = chain.ok && AllInPlace(dataFolder, options.archiveMib);
      Print("releaseDataToLocal", chain);

      std::filesystem::remove_all(dataFolder);
      std::filesystem::remove_all(toolsStaging);
      std::filesystem::create_directories(dataFolder);
      sync();
      const Split byHand = RunTools(urls, dataFolder, toolsStaging);
      const bool toolsOk = byHand.ok && AllInPlace(dataFolder, options.archiveMib);
      Print("curl -o + 7zz x + mv", byHand);
      // The exit status is 1 if any run in any round failed its answer check or its file check.
      allOk = allOk && chainOk && toolsOk;
      ours.push_back(chain.total);
      tools.push_back(byHand.total);
    }
    // The totals count all archives: 3 × 200 gives 600 MiB.
    const double mib = static_cast<double>(kArchives * options.archiveMib);
    std::printf("%d x %lld MiB, %d rounds, median total: releaseDataToLocal %.2f s (%.0f MiB/s), "
                "tools %.2f s (%.0f MiB/s), ratio tools / ours %.2f\n",
                kArchives, static_cast<long long>(options.archiveMib), options.rounds, Median(ours),
                mib / Median(ours), Median(tools), mib / Median(tools), Median(tools) / Median(ours));
  }

  // The request service shuts down before the network thread stops, and the UI thread is detached
  // before the server child is reaped.
  eWebRequest::get_mutable_instance().Shutdown();
  network.Stop();
  uiThread.DetachCurrentThread();
  close(keepAlive);
  // Blocks until the server child has exited, and only then removes the folder holding its
  // archives.
  waitpid(server, nullptr, 0);
  std::filesystem::remove_all(folder);
  return allOk ? 0 : 1;
}
