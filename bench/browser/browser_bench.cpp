// Browser host benchmark (run under a display, e.g. xvfb-run -a):
//  1. page -> native -> page round trips per second, in interleaved blocks: the page's
//     command "getDomain" through "CallNaviteFunc", the router and "callAsyncJavascript",
//     one after the other; beside it two floors, a page call answered by a native reply
//     (no router) and the bare engine round trip (a call from native code into a page
//     function that does nothing), and the same command on the direct road only (sent in
//     the bridge's message form without the reply road). Each block's command rate is set
//     against the floors of the same block; the ratios' smallest, median and largest value
//     are printed.
//  2. serving a 10 MiB entry of a pack: the scheme handler's reader alone against
//     `unzip -p` of the same entry, and the page's fetch() of its xpack URL against
//     fetch() of the same bytes from a local HTTP server (the engine's own floor).
//  3. with --upload-mib N only: the page command's round trip with the packing worker
//     (kThreadMisc) idle and while it runs HttpPutFile of an N MiB file to a local server
//     (in a child process, reading and discarding the body), in the same interleaved
//     blocks; the ratio of the two rates (busy / idle) is printed per block and as its
//     smallest, median and largest value.
//
//   browser_bench [--blocks N] [--per-block N] [--reads N] [--upload-mib N]

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <stop_token>
#include <string>
#include <vector>

#include "Orvane/browser/my_cef_client_app.h"
#include "Orvane/browser/pack_reader.h"
#include "Orvane/browser/page_bridge.h"
#include "Orvane/browser/scheme_handlers.h"
#include "Orvane/upload/uploads.h"
#include "bench/support/bench_support.h"
#include "tests/support/http/test_http_server.h"
#include "toolkit/gtk/cef_manager.h"
#include "toolkit/gtk/cef_native_control.h"
#include "toolkit/gtk/ui_loop.h"
#include "toolkit/thread.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::size_t kEntrySize = 10u << 20;
constexpr char kEntryName[] = "data/blob.js";

const char kBenchPage[] = R"(<!DOCTYPE html><meta charset="utf-8"><script src="../js/bridge.js"></script><script>
const query = new URLSearchParams(location.search);
const blocks = Number(query.get('blocks'));
const perBlock = Number(query.get('per-block'));
const reads = Number(query.get('reads'));
const upload = query.get('upload') === '1';
const report = (value) => NimCefWebInstance.call('benchReport', value);
const echo = () => new Promise((resolve) => NimCefWebInstance.call('benchEcho', {}, resolve));
// The engine floor runs on the native side: `count` bare calls into 'noop', one at a time.
const floor = (count) => new Promise((resolve) => NimCefWebInstance.call('benchFloor', count, (e, ms) => resolve(ms)));
NimCefWebInstance.register('noop', () => 0);
const time = async (count, step) => {
  const start = performance.now();
  for (let i = 0; i < count; ++i) await step(i);
  return performance.now() - start;
};
// The page command "getDomain" as the web application sends it (Bridge.command), and the
// same command sent in the bridge's message form that has no reply road: every answer then
// comes as a call into the page of its own, as it did before answers could ride on the reply.
const waiting = new Map();
let nextId = 1;
NimCefWebInstance.register('callAsyncJavascript', (answer) => {
  const resolve = waiting.get(answer.asyncID);
  waiting.delete(answer.asyncID);
  if (resolve) resolve();
  return true;
});
const send = (post) => new Promise((resolve) => {
  const asyncID = `bench-${nextId++}`;
  waiting.set(asyncID, resolve);
  post({name: 'getDomain', param: '{}', asyncID, ddframe: window.name});
});
const command = () => send((envelope) => NimCefWebInstance.call('CallNaviteFunc', envelope));
const directCommand = () => send((envelope) =>
    window.webkit.messageHandlers.nimCefBridge.postMessage(['CallNaviteFunc', JSON.stringify(envelope)]));
// Starts or stops the upload on the packing worker; resolves once the worker has begun, or
// has left its last upload.
const worker = (what) => new Promise((resolve) => NimCefWebInstance.call('benchUpload', what, resolve));
const busyCommand = async () => {
  await worker('start');
  const ms = await time(perBlock, command);
  await worker('stop');
  return ms;
};
Bridge.onReady(async () => {
  const result = {blocks: []};
  await floor(100);  // warm-up
  await time(100, echo);
  await time(100, command);
  await time(100, directCommand);
  // Interleaved blocks, in turning order, so that the machine's load falls on all three.
  const kinds = {floorMs: () => floor(perBlock), replyMs: () => time(perBlock, echo),
                 commandMs: () => time(perBlock, command), directMs: () => time(perBlock, directCommand)};
  if (upload) Object.assign(kinds, {idleMs: () => time(perBlock, command), busyMs: busyCommand});
  const order = Object.keys(kinds);
  for (let b = 0; b < blocks; ++b) {
    const block = {};
    for (let k = 0; k < order.length; ++k) {
      const kind = order[(b + k) % order.length];
      block[kind] = await kinds[kind]();
    }
    result.blocks.push(block);
  }
  let bytes = 0;
  await time(Math.min(100, reads), () => fetch('../data/blob.js?warm', {cache: 'no-store'}));
  result.fetchMs = await time(reads, async (i) => {
    const body = await (await fetch(`../data/blob.js?i=${i}`, {cache: 'no-store'})).arrayBuffer();
    bytes += body.byteLength;
  });
  result.fetchBytes = bytes;
  bytes = 0;
  await time(Math.min(100, reads), () => fetch(`${query.get('http')}?warm`, {cache: 'no-store'}));
  result.httpMs = await time(reads, async (i) => {
    const body = await (await fetch(`${query.get('http')}?i=${i}`, {cache: 'no-store'})).arrayBuffer();
    bytes += body.byteLength;
  });
  result.httpBytes = bytes;
  report(result);
});
</script>)";

// Smallest, median and largest of the values.
struct Spread {
  double min, median, max;
};
Spread SpreadOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {values.front(), median, values.back()};
}

// Text that deflates about as well as a minified script bundle.
std::string ScriptLikeText(std::size_t size) {
  std::mt19937 engine(42);
  const char* words[] = {"function", "return", "const", "this", "value", "=>", "await", "if", "else", "{", "}",
                         "(", ")", ";", "document", "window", "length", "push", "map", "filter"};
  std::string text;
  text.reserve(size + 64);
  while (text.size() < size) {
    if (engine() % 4 == 0) {
      text += "v" + std::to_string(engine() % 100000);
    } else {
      text += words[engine() % std::size(words)];
    }
    text += engine() % 12 == 0 ? '\n' : ' ';
  }
  text.resize(size);
  return text;
}

int Run(const char* program, std::vector<std::string> args) {
  std::vector<char*> argv{const_cast<char*>(program)};
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int started = posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double MiBPerSecond(double bytes, Clock::duration elapsed) {
  return bytes / (1 << 20) / std::chrono::duration<double>(elapsed).count();
}

struct Page : ui::CefControlEvent {
  Page(PageBridge& bridge, ui::CefControl& control) : bridge(bridge), control(control) {}
  void OnLoadEnd(int) override { bridge.OnLoadEnd(&control); }
  PageBridge& bridge;
  ui::CefControl& control;
};

}  // namespace

int main(int argc, char** argv) {
  const bench::CommandLine line(argc, argv);
  const int blocks = std::max(1, line.Count("--blocks", 15));
  const int per_block = std::max(1, line.Count("--per-block", 1000));
  const int reads = line.Count("--reads", 20);
  const std::int64_t upload_mib = line.Number("--upload-mib", 0);
  // The upload's server is forked first, before any thread exists.
  pid_t upload_server = -1;
  int upload_server_alive = -1;
  int upload_port = 0;
  if (upload_mib > 0) {
    upload_port = bench::StartServerChild(
        [](testhttp::Server& server) {
          server.KeepBodiesUpTo(0);
          server.Script("/put", [](const testhttp::Request&) { return testhttp::Status(201); });
        },
        upload_server, upload_server_alive);
    if (upload_port == 0) {
      std::fprintf(stderr, "the upload server did not start\n");
      return 1;
    }
  }
  std::string work = (fs::temp_directory_path() / "browser-bench-XXXXXX").string();
  if (!mkdtemp(work.data())) return 1;
  work += "/";

  // The pack: the web application's bridge script, the page and the 10 MiB entry.
  fs::copy(WEB_SOURCE_DIR, work + "web", fs::copy_options::recursive);
  fs::create_directories(work + "web/bench");
  fs::create_directories(work + "web/data");
  std::ofstream(work + "web/bench/bench.html") << kBenchPage;
  std::ofstream(work + "web/data/blob.js", std::ios::binary) << ScriptLikeText(kEntrySize);
  const std::string pack = work + "ui.pack";
  if (Run(PACK_WRITER_PATH, {work + "web", pack}) != 0) return 1;
  const std::string upload_file = work + "upload.bin";
  if (upload_mib > 0 && !bench::WritePatternFile(upload_file, upload_mib)) return 1;
  std::printf("pack: %s (%.1f MiB on disk, entry %s of %zu bytes)\n", pack.c_str(),
              static_cast<double>(fs::file_size(pack)) / (1 << 20), kEntryName, kEntrySize);

  // Serving, without the browser: the handler's reader and unzip -p.
  PackReader reader;
  std::string body;
  reader.ReadEntry(pack, kEntryName, body);  // index and page cache warm
  auto start = Clock::now();
  for (int i = 0; i < reads; ++i) {
    if (reader.ReadEntry(pack, kEntryName, body) != PackReader::Result::kFound || body.size() != kEntrySize) return 1;
  }
  const double reader_rate = MiBPerSecond(static_cast<double>(kEntrySize) * reads, Clock::now() - start);
  Run("/usr/bin/unzip", {"-p", pack, kEntryName});
  start = Clock::now();
  for (int i = 0; i < reads; ++i) {
    if (Run("/usr/bin/unzip", {"-p", pack, kEntryName}) != 0) return 1;
  }
  const double unzip_rate = MiBPerSecond(static_cast<double>(kEntrySize) * reads, Clock::now() - start);

  // The browser.
  ui::FrameworkThread ui_thread("MainThread", ui::kThreadUI);
  ui::UiMessageLoop loop(ui_thread);
  ui::FrameworkThread misc_thread("kThreadMisc", ui::kThreadMisc);
  if (upload_mib > 0 && !misc_thread.Start()) return 1;
  ui::CefManager* manager = ui::CefManager::GetInstance();
  manager->SetCachePath(work + "cache");
  if (!manager->Initialize("browser-bench", std::make_shared<MyCefClientApp>(OwnPages(pack)))) {
    std::fprintf(stderr, "no display: run under xvfb-run -a\n");
    return 1;
  }
  manager->RegisterSchemeHandlerFactory("xpack", std::make_shared<XpackSchemeHandlerFactory>());
  manager->RegisterSchemeHandlerFactory("elocal", std::make_shared<ELocalSchemeHandlerFactory>(OwnPages(pack)));
  testhttp::Server server;
  server.Script("/blob.js", testhttp::FileBody(work + "web/data/blob.js"));
  PageBridge bridge{OwnPages(pack)};
  json page_result;
  {
    ui::CefNativeControl control;
    Page page(bridge, control);
    control.SetEventSink(&page);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    gtk_container_add(GTK_CONTAINER(window), control.widget());
    gtk_widget_show_all(window);
    control.RegisterCppFunc("benchEcho", [](const std::string& params, ui::ReportResultFunction reply) {
      reply(false, params);
    });
    control.RegisterCppFunc("benchReport", [&](const std::string& params, ui::ReportResultFunction) {
      page_result = json::parse(params);
      loop.Quit();
    });
    // Engine floor: native code calls a page function that does nothing, one call at a
    // time; the reply carries the block's time in ms.
    int floor_left = 0;
    Clock::time_point floor_start;
    ui::ReportResultFunction floor_reply;
    std::function<void()> floor_next = [&] {
      if (floor_left-- == 0) {
        const std::chrono::duration<double, std::milli> elapsed = Clock::now() - floor_start;
        floor_reply(false, std::to_string(elapsed.count()));
        floor_reply = nullptr;
        return;
      }
      control.CallJSFunction("noop", "0", [&](bool, const std::string&) { floor_next(); });
    };
    control.RegisterCppFunc("benchFloor", [&](const std::string& params, ui::ReportResultFunction reply) {
      floor_left = std::atoi(params.c_str());
      floor_reply = std::move(reply);
      floor_start = Clock::now();
      floor_next();
    });
    // The upload on the packing worker: "start" answers once the worker runs the first
    // HttpPutFile, which repeats until "stop" cancels it; "stop" answers when the worker
    // has left it. Uploads that end neither with 201 nor by the stop are counted.
    std::stop_source upload_stop;
    int uploads_done = 0, uploads_failed = 0;
    const std::string upload_url = "http://127.0.0.1:" + std::to_string(upload_port) + "/put";
    control.RegisterCppFunc("benchUpload", [&](const std::string& params, ui::ReportResultFunction reply) {
      const auto answer = [reply] { ui::ThreadManager::PostTask(ui::kThreadUI, [reply] { reply(false, "0"); }); };
      if (params.find("stop") != std::string::npos) {
        upload_stop.request_stop();
        ui::ThreadManager::PostTask(ui::kThreadMisc, [answer] { answer(); });
        return;
      }
      upload_stop = std::stop_source();
      ui::ThreadManager::PostTask(ui::kThreadMisc, [&, answer, stop = upload_stop.get_token()] {
        answer();
        while (!stop.stop_requested()) {
          const UploadResult result = HttpPutFile(upload_url, upload_file, {}, stop);
          if (result.code == 201) {
            ++uploads_done;
          } else if (!stop.stop_requested()) {
            ++uploads_failed;
          }
        }
      });
    });
    control.LoadURL("xpack://" + pack + "/bench/bench.html?blocks=" + std::to_string(blocks) +
                    "&per-block=" + std::to_string(per_block) + "&reads=" + std::to_string(reads) +
                    "&http=" + server.Url("/blob.js") + (upload_mib > 0 ? "&upload=1" : ""));
    // HttpPutFile prints a few lines per upload; they stay out of the tables.
    std::fflush(stdout);
    const int saved_out = dup(STDOUT_FILENO);
    if (upload_mib > 0) {
      const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
      dup2(null, STDOUT_FILENO);
      close(null);
    }
    loop.Run();
    std::fflush(stdout);
    dup2(saved_out, STDOUT_FILENO);
    close(saved_out);

    std::vector<double> command_rates, direct_rates, reply_rates, floor_rates;
    std::vector<double> to_floor, to_reply, direct_to_floor;
    std::printf("bridge, %d blocks of %d sequential round trips each (round trips per second):\n", blocks,
                per_block);
    std::printf("  block  command  direct road  native reply  engine floor  command/floor  command/reply"
                "  direct/floor\n");
    int index = 0;
    for (const json& block : page_result["blocks"]) {
      const auto rate = [&](const char* key) { return per_block / (block[key].get<double>() / 1000); };
      command_rates.push_back(rate("commandMs"));
      direct_rates.push_back(rate("directMs"));
      reply_rates.push_back(rate("replyMs"));
      floor_rates.push_back(rate("floorMs"));
      to_floor.push_back(command_rates.back() / floor_rates.back());
      to_reply.push_back(command_rates.back() / reply_rates.back());
      direct_to_floor.push_back(direct_rates.back() / floor_rates.back());
      std::printf("  %5d  %7.0f  %11.0f  %12.0f  %12.0f  %13.2f  %13.2f  %12.2f\n", ++index, command_rates.back(),
                  direct_rates.back(), reply_rates.back(), floor_rates.back(), to_floor.back(), to_reply.back(),
                  direct_to_floor.back());
    }
    std::printf("  median rates: page command %.0f /s, direct road %.0f /s, native reply %.0f /s, "
                "engine floor %.0f /s\n",
                SpreadOf(command_rates).median, SpreadOf(direct_rates).median, SpreadOf(reply_rates).median,
                SpreadOf(floor_rates).median);
    const auto print_ratio = [](const char* what, const std::vector<double>& ratios) {
      const Spread spread = SpreadOf(ratios);
      std::printf("  ratio %-28s min %.2f  median %.2f  max %.2f\n", what, spread.min, spread.median, spread.max);
    };
    print_ratio("command / engine floor:", to_floor);
    print_ratio("command / native reply:", to_reply);
    print_ratio("direct road / engine floor:", direct_to_floor);
    if (upload_mib > 0) {
      std::vector<double> idle_rates, busy_rates, busy_to_idle;
      std::printf("page command while HttpPutFile of %lld MiB runs on kThreadMisc (round trips per second):\n",
                  static_cast<long long>(upload_mib));
      std::printf("  block  worker idle  uploading  uploading/idle\n");
      index = 0;
      for (const json& block : page_result["blocks"]) {
        idle_rates.push_back(per_block / (block["idleMs"].get<double>() / 1000));
        busy_rates.push_back(per_block / (block["busyMs"].get<double>() / 1000));
        busy_to_idle.push_back(busy_rates.back() / idle_rates.back());
        std::printf("  %5d  %11.0f  %9.0f  %14.2f\n", ++index, idle_rates.back(), busy_rates.back(),
                    busy_to_idle.back());
      }
      std::printf("  median rates: worker idle %.0f /s, uploading %.0f /s; uploads finished %d, failed %d\n",
                  SpreadOf(idle_rates).median, SpreadOf(busy_rates).median, uploads_done, uploads_failed);
      print_ratio("uploading / worker idle:", busy_to_idle);
    }

    const double fetch_rate =
        page_result["fetchBytes"].get<double>() / (1 << 20) / (page_result["fetchMs"].get<double>() / 1000);
    std::printf("serving the %zu MiB entry, %d reads each:\n", kEntrySize >> 20, reads);
    const double http_rate =
        page_result["httpBytes"].get<double>() / (1 << 20) / (page_result["httpMs"].get<double>() / 1000);
    std::printf("  PackReader (the xpack handler's read):  %7.0f MiB/s\n", reader_rate);
    std::printf("  unzip -p (one process per read):        %7.0f MiB/s   ratio reader / unzip: %.2f\n",
                unzip_rate, reader_rate / unzip_rate);
    std::printf("  page fetch() of the xpack URL:          %7.1f MiB/s\n", fetch_rate);
    std::printf("  page fetch() from local HTTP:           %7.1f MiB/s   ratio xpack / HTTP: %.2f\n", http_rate,
                fetch_rate / http_rate);
    gtk_widget_destroy(window);
  }
  manager->Shutdown();
  if (upload_mib > 0) misc_thread.Stop();
  ui_thread.DetachCurrentThread();
  if (upload_mib > 0) {
    close(upload_server_alive);
    waitpid(upload_server, nullptr, 0);
  }
  fs::remove_all(work);
  return 0;
}
