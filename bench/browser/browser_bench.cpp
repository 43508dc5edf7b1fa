// Browser host benchmark (run under a display, e.g. xvfb-run -a):
//  1. page -> native -> page round trips per second: the page's command "getDomain"
//     through "CallNaviteFunc", the router and "callAsyncJavascript", one after the
//     other; beside it a bare native reply (no router) and the engine floor: a bare
//     call from native code into a page function that does nothing.
//  2. serving a 10 MiB entry of a pack: the scheme handler's reader alone against
//     `unzip -p` of the same entry, and the page's fetch() of its xpack URL against
//     fetch() of the same bytes from a local HTTP server (the engine's own floor).
//
//   browser_bench [--rounds N] [--reads N]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "Orvane/browser/my_cef_client_app.h"
#include "Orvane/browser/pack_reader.h"
#include "Orvane/browser/page_bridge.h"
#include "Orvane/browser/scheme_handlers.h"
#include "tests/support/http/test_http_server.h"
#include "toolkit/gtk/cef_manager.h"
#include "toolkit/gtk/cef_native_control.h"
#include "toolkit/gtk/ui_loop.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::size_t kEntrySize = 10u << 20;
constexpr char kEntryName[] = "data/blob.js";

const char kBenchPage[] = R"(<!DOCTYPE html><meta charset="utf-8"><script src="../js/bridge.js"></script><script>
const query = new URLSearchParams(location.search);
const rounds = Number(query.get('rounds'));
const reads = Number(query.get('reads'));
const report = (value) => NimCefWebInstance.call('benchReport', value);
const echo = () => new Promise((resolve) => NimCefWebInstance.call('benchEcho', {}, resolve));
NimCefWebInstance.register('noop', () => 0);
const time = async (count, step) => {
  for (let i = 0; i < Math.min(100, count); ++i) await step(i);  // warm-up
  const start = performance.now();
  for (let i = 0; i < count; ++i) await step(i);
  return performance.now() - start;
};
Bridge.onReady(async () => {
  const result = {};
  result.commandMs = await time(rounds, () => Bridge.command('getDomain'));
  result.replyMs = await time(rounds, echo);
  let bytes = 0;
  result.fetchMs = await time(reads, async (i) => {
    const body = await (await fetch(`../data/blob.js?i=${i}`, {cache: 'no-store'})).arrayBuffer();
    bytes += body.byteLength;
  });
  result.fetchBytes = bytes / (reads + Math.min(100, reads)) * reads;
  bytes = 0;
  result.httpMs = await time(reads, async (i) => {
    const body = await (await fetch(`${query.get('http')}?i=${i}`, {cache: 'no-store'})).arrayBuffer();
    bytes += body.byteLength;
  });
  result.httpBytes = bytes / (reads + Math.min(100, reads)) * reads;
  report(result);
});
</script>)";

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
  int rounds = 2000, reads = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--reads") reads = std::atoi(argv[i + 1]);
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
    control.LoadURL("xpack://" + pack + "/bench/bench.html?rounds=" + std::to_string(rounds) +
                    "&reads=" + std::to_string(reads) + "&http=" + server.Url("/blob.js"));
    loop.Run();

    // Engine floor: native code calls a page function that does nothing, one call at a time.
    int left = rounds + 100;
    Clock::time_point floor_start;
    std::function<void()> next = [&] {
      if (left == rounds) floor_start = Clock::now();
      if (left-- == 0) {
        loop.Quit();
        return;
      }
      control.CallJSFunction("noop", "0", [&](bool, const std::string&) { next(); });
    };
    next();
    loop.Run();
    const double floor_rate = rounds / std::chrono::duration<double>(Clock::now() - floor_start).count();

    const double command_rate = rounds / (page_result["commandMs"].get<double>() / 1000);
    const double reply_rate = rounds / (page_result["replyMs"].get<double>() / 1000);
    const double fetch_rate =
        page_result["fetchBytes"].get<double>() / (1 << 20) / (page_result["fetchMs"].get<double>() / 1000);
    std::printf("bridge, %d sequential round trips each:\n", rounds);
    std::printf("  page command (CallNaviteFunc -> router -> callAsyncJavascript): %8.0f /s\n", command_rate);
    std::printf("  page call with a native reply (no router):                       %8.0f /s\n", reply_rate);
    std::printf("  engine floor (native call into a page function):                 %8.0f /s\n", floor_rate);
    std::printf("  ratio command / floor: %.2f\n", command_rate / floor_rate);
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
  ui_thread.DetachCurrentThread();
  fs::remove_all(work);
  return 0;
}
