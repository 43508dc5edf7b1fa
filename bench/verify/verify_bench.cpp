// "verifyLocalData" of many paths through the command table (its check on a real
// "kThreadMisc", its answer on the UI thread), against a plain python3 script that checks
// the same paths of the same request with os.path.exists, started as its own process for
// each check. Rounds are interleaved and their order turns from round to round; the
// medians are compared. See bench/README.md.
//
//   verify_bench [--paths N] [--rounds R] [--dir FOLDER]

#include <stdlib.h>
#include <unistd.h>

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
#include "Orvane/router/page_call.h"
#include "common/misctools/misctools.h"
#include "tests/support/fake_cef_control.h"
#include "toolkit/thread.h"

namespace {

using bench::Median;
using Clock = std::chrono::steady_clock;

constexpr char kAppID[] = "benchapp";
constexpr int kVersion = 3;
constexpr int kPerFolder = 100;
constexpr char kPython[] = "/usr/bin/python3";

// The request's check, as a user would write it: the same joining rule ("\\" read as
// "/"), os.path.exists (links followed, folders count), the same answer text.
constexpr char kScript[] = R"PY(
import json, os, sys
data, request_file = sys.argv[1], sys.argv[2]
with open(request_file, encoding="utf-8") as f:
    request = json.load(f)
folder = os.path.join(data, request["appID"], str(request["version"]))
missing = [p for p in request["localPaths"] if not os.path.exists(os.path.join(folder, p.replace("\\", "/")))]
print(json.dumps({"error": bool(missing), "fileList": missing or None}, separators=(",", ":"), ensure_ascii=False))
)PY";

struct Options {
  int paths = 10000;
  int rounds = 15;
  std::string folder;
};

Options ParseOptions(int argc, char** argv) {
  Options options;
  options.folder = bench::ScratchFolder();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--paths") options.paths = std::atoi(argv[i + 1]);
    else if (name == "--rounds") options.rounds = std::atoi(argv[i + 1]);
    else if (name == "--dir") options.folder = argv[i + 1];
  }
  return options;
}

// "d<k>/f<i>.json" in folders of 100, every tenth one missing; the request text.
std::string WriteStore(const std::string& versionFolder, int paths) {
  nlohmann::json localPaths = nlohmann::json::array();
  for (int i = 0; i < paths; ++i) {
    const std::string folder = "d" + std::to_string(i / kPerFolder);
    const std::string path = folder + "/f" + std::to_string(i) + ".json";
    localPaths.push_back(path);
    if (i % 10 == 9) continue;
    std::filesystem::create_directories(versionFolder + "/" + folder);
    if (std::FILE* file = std::fopen((versionFolder + "/" + path).c_str(), "we")) std::fclose(file);
  }
  return nlohmann::json{{"appID", kAppID}, {"version", kVersion}, {"localPaths", localPaths}}.dump();
}

// One request through the command table; seconds until its answer reached the page.
double RunCommand(eJSRouteCmd& router, ui::FrameworkThread& uiThread, testsupport::FakeCefControl& page,
                  const std::string& request, int round, std::string& answer) {
  const std::string id = "verify-" + std::to_string(round);
  const std::size_t calls = page.page_calls().size();
  const auto start = Clock::now();
  (*router.FindHandler("verifyLocalData"))(PageCall(router, &page, id, ""), request);
  while (page.page_calls().size() == calls) {
    uiThread.loop().RunDueTasks();
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  answer = nlohmann::json::parse(page.page_calls().back().json_params)["data"];
  return seconds;
}

// The script from its start to its end; its printed answer goes to answer.
double RunScript(const std::string& dataFolder, const std::string& requestFile, std::string& answer) {
  answer.clear();
  const auto start = Clock::now();
  const int code = RunProcessHidden({kPython, "-c", kScript, dataFolder, requestFile}, "", answer);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  while (!answer.empty() && answer.back() == '\n') answer.pop_back();
  if (code != 0) answer = "exit " + std::to_string(code) + ": " + answer;
  return seconds;
}

std::string LoadAverage() {
  double load[3] = {};
  if (getloadavg(load, 3) != 3) return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  const std::string folder = options.folder + "/verify-bench-" + std::to_string(getpid());
  const std::string dataFolder = folder + "/root/orvane";
  const std::string versionFolder = dataFolder + "/" + kAppID + "/" + std::to_string(kVersion);
  const std::string request = WriteStore(versionFolder, options.paths);
  const std::string requestFile = folder + "/request.json";
  if (std::FILE* file = std::fopen(requestFile.c_str(), "we")) {
    std::fputs(request.c_str(), file);
    std::fclose(file);
  }
  setenv("XDG_CACHE_HOME", (folder + "/cache").c_str(), 1);
  // The router prints every answer whole on standard output: the report goes to a copy.
  std::FILE* report = fdopen(dup(STDOUT_FILENO), "w");
  if (!report || !std::freopen("/dev/null", "w", stdout)) return 1;
  std::fprintf(report, "%d paths (every tenth missing), %d rounds; load average at the start: %s\n", options.paths,
              options.rounds, LoadAverage().c_str());

  ui::FrameworkThread uiThread("MainThread", ui::kThreadUI);
  uiThread.AttachCurrentThread();
  ui::FrameworkThread misc("kThreadMisc", ui::kThreadMisc);
  misc.Start();
  testsupport::FakeCefControl page;
  bool allOk = true;
  {
    eJSRouteCmd router(folder + "/");
    router.context().SetDataFolders(dataFolder, folder + "/root/models", folder + "/root/assets");

    std::vector<double> ours, script;
    std::string ourAnswer, scriptAnswer;
    // One unmeasured run of each: the folders are in the kernel's caches for both.
    RunCommand(router, uiThread, page, request, -1, ourAnswer);
    RunScript(dataFolder, requestFile, scriptAnswer);
    if (ourAnswer != scriptAnswer) {
      std::fprintf(report, "the answers differ:\n  ours   %.200s\n  script %.200s\n", ourAnswer.c_str(),
                   scriptAnswer.c_str());
      allOk = false;
    }
    for (int round = 0; round < options.rounds && allOk; ++round) {
      double command = 0;
      double plain = 0;
      if (round % 2 == 0) {
        command = RunCommand(router, uiThread, page, request, round, ourAnswer);
        plain = RunScript(dataFolder, requestFile, scriptAnswer);
      } else {
        plain = RunScript(dataFolder, requestFile, scriptAnswer);
        command = RunCommand(router, uiThread, page, request, round, ourAnswer);
      }
      allOk = ourAnswer == scriptAnswer;
      std::fprintf(report, "round %2d  verifyLocalData %7.1f ms   python3 script %7.1f ms%s\n", round + 1, command * 1e3,
                  plain * 1e3, allOk ? "" : "  ANSWERS DIFFER");
      ours.push_back(command);
      script.push_back(plain);
    }
    std::fprintf(report, "median: verifyLocalData %.1f ms, python3 script %.1f ms, ratio script / ours %.2f\n",
                Median(ours) * 1e3, Median(script) * 1e3, Median(script) / Median(ours));
  }
  std::fprintf(report, "load average at the end: %s\n", LoadAverage().c_str());

  misc.Stop();
  uiThread.DetachCurrentThread();
  std::filesystem::remove_all(folder);
  std::fclose(report);
  return allOk ? 0 : 1;
}
