// The program end to end under Xvfb: the real LumoraAiDev in an install folder of the
// test's own, with stand-ins for the annotation server and the map-markup tool and a
// start page that reports the page commands' answers to the annotation server.
// Also the main window's controls, made in this process.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <minizip/zip.h>
#include <nlohmann/json.hpp>

#include "Orvane/app/CefForm.h"
#include "Orvane/app/OrvaneApplication.h"
#include "Orvane/app/data_root.h"
#include "Orvane/browser/my_cef_client_app.h"
#include "Orvane/store/task_file_key.h"
#include "common/misctools/misctools.h"
#include "common/settings/ini_file.h"
#include "common/settings/settings.h"
#include "common/text/textcodec.h"
#include "platform/proc_scan.h"
#include "platform/tcp_ports.h"
#include "tests/support/child_process.h"
#include "tests/support/http/test_http_server.h"
#include "tests/Orvane/app/missing_report.h"
#include "tests/Orvane/app/window_close.h"
#include "tests/support/test_env.h"
#include "tests/support/loopback.h"
#include "tests/toolkit/gtk/run_gtk_until.h"
#include "toolkit/gtk/cef_manager.h"
#include "toolkit/gtk/ui_loop.h"

using testsupport::ExitedWithZero;
using testsupport::Spawn;
using testsupport::TestDir;
using testsupport::WaitExit;
using testsupport::WriteFile;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

constexpr char kProductTitle[] = "Lumora AI开发者平台";  // also the title of the page's dialogs
constexpr char kWindowName[] = "CorvelAI";

// The data root a first start would choose. Tests never let the program put folders
// outside their own folder: when the rule would, the choice is stored beforehand.
std::string PrepareDataRoot(const std::string& alias) {
  DataRootSources probe = DataRootSources::System();
  probe.write_project_path = [](const std::string&) { return true; };
  const std::string root = SettleDataRoot(alias, probe);
  if (root.rfind(TestDir(), 0) == 0) return root;
  const std::string stored = TestDir() + "data_root_" + alias + "/";
  WriteIniString(GetLocalAppDataDirectory() + alias + "/global.ini", "misc", "project_path", stored);
  return stored;
}

// A socket listening on a fixed loopback port; does nothing when the port is taken.
class PortHolder {
 public:
  PortHolder(int family, std::uint16_t port) : fd_(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_storage address {};
    socklen_t size;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      v4->sin_port = htons(port);
      size = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      v6->sin6_port = htons(port);
      size = sizeof *v6;
    }
    if (fd_ >= 0) {
      // Connections of an earlier test may linger on the port (TIME_WAIT); they do not listen.
      const int one = 1;
      setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      bind(fd_, reinterpret_cast<sockaddr*>(&address), size);
      listen(fd_, 1);
    }
  }
  ~PortHolder() {
    if (fd_ >= 0) close(fd_);
  }

 private:
  int fd_;
};

// A TCP server on 127.0.0.1 that reads whatever arrives and never answers: an upload to it
// holds its thread until the client gives up.
class SilentServer {
 public:
  SilentServer() : listen_fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    port_ = testsupport::BindLoopback(listen_fd_, 4);
    thread_ = std::thread([this] { Serve(); });
  }
  ~SilentServer() {
    stop_ = true;
    thread_.join();
    for (int fd : connections_) close(fd);
    close(listen_fd_);
  }

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::int64_t received() const { return received_; }

 private:
  void Serve() {
    while (!stop_) {
      std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
      for (int fd : connections_) fds.push_back({fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 100) <= 0) continue;
      if (fds[0].revents & POLLIN) connections_.push_back(accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
      char block[65536];
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = read(fds[i].fd, block, sizeof block);
        if (n > 0) received_ += n;
      }
    }
  }

  int listen_fd_;
  std::uint16_t port_ = 0;
  std::vector<int> connections_;
  std::atomic<std::int64_t> received_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::int64_t RealtimeNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Running processes of the program installed in `install`.
std::vector<pid_t> ProgramsOf(const std::string& install) {
  std::vector<pid_t> programs;
  for (pid_t pid : platform::FindProcessesByName("LumoraAiDev")) {
    if (platform::ProcessExecutablePath(pid) == install + "LumoraAiDev") programs.push_back(pid);
  }
  return programs;
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "needs a display (xvfb-run)";
    record_ = TestDir() + "record.txt";
    setenv("ORVANE_STANDIN_RECORD", record_.c_str(), 1);
    app_ = MakeInstall("app");
  }

  void TearDown() override {
    for (pid_t pid : started_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    platform::KillProcessesByName(kAnnotationServerName);
    platform::KillProcessesByName(kMarkupToolName);
    platform::KillProcessesByName(kUpdaterProgramName);
  }

  // An install folder: the program, its start page and the helper programs' stand-ins.
  std::string MakeInstall(const std::string& name) {
    const std::string folder = TestDir() + name + "/";
    fs::create_directories(folder + "kivard");
    for (const auto& [from, to] : {std::pair{LUMORA_EXE, "LumoraAiDev"}, {E2E_PACK, "ui.pack"},
                                   {STANDIN_OSTRELVAN, "ostrelvan"}, {STANDIN_DRAVIK, "kivard/dravik"}}) {
      fs::copy_file(from, folder + to, fs::copy_options::overwrite_existing);
    }
    return folder;
  }

  pid_t Start(const std::string& install, std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.begin(), install + "LumoraAiDev");
    const pid_t pid = Spawn(arguments);
    if (pid > 0) started_.insert(pid);
    return pid;
  }

  std::optional<int> Wait(pid_t pid, std::chrono::milliseconds timeout) {
    std::optional<int> status = WaitExit(pid, timeout);
    if (status) started_.erase(pid);
    return status;
  }

  // Lines of the stand-ins' record without their time stamps.
  std::vector<std::string> Record() const { return testsupport::StandinRecordLines(record_); }

  // Waits for the n-th record line that starts with `prefix`; returns it.
  std::optional<std::string> WaitForRecord(const std::string& prefix, std::size_t n = 1,
                                           std::chrono::milliseconds timeout = 120s) {
    std::optional<std::string> found;
    testsupport::WaitFor(
        [&] {
          std::size_t seen = 0;
          for (const std::string& line : Record()) {
            if (line.rfind(prefix, 0) == 0 && ++seen == n) found = line;
          }
          return found.has_value();
        },
        timeout);
    return found;
  }

  // The page's report: {"edit": ..., "base": ..., "dataPath": ...}.
  nlohmann::json WaitForReport(std::size_t n = 1) {
    const std::optional<std::string> line = WaitForRecord("POST /report ", n);
    if (!line) return nullptr;
    return nlohmann::json::parse(line->substr(std::string("POST /report ").size()), nullptr, false);
  }

  // The message of a wait for the page's report that came to nothing.
  std::string ReportMissing() { return MissingReportText(started_, record_); }

  std::string app_;
  std::string record_;
  std::set<pid_t> started_;
};

TEST_F(Program, FirstStartSettlesFoldersStartsTheServerAndAnswersThePage) {
  // Ports held by others, one per address family, are skipped.
  PortHolder held_v4(AF_INET, 10186);
  PortHolder held_v6(AF_INET6, 10187);
  std::uint16_t port = 10186;
  while (platform::IsTcpPortListening(port).value_or(false)) ++port;
  ASSERT_GE(port, 10188);

  const std::string root = PrepareDataRoot("lumoraaipf");
  const std::string work = GetTempDirectory() + "orvane_tmp/";
  WriteFile(work + "zip_tmp/left/over.txt", "from an earlier run");
  const pid_t stray_tool = Spawn({app_ + "kivard/dravik", "--stray"});
  const pid_t stray_server = Spawn({app_ + "ostrelvan", "--stray"});
  ASSERT_TRUE(WaitForRecord("dravik start --stray") && WaitForRecord("ostrelvan start --stray"));

  const pid_t program = Start(app_);
  const nlohmann::json report = WaitForReport();
  ASSERT_TRUE(report.is_object()) << ReportMissing();

  // Stray helper programs were ended when the window opened.
  for (pid_t stray : {stray_tool, stray_server}) {
    const std::optional<int> status = WaitExit(stray, 10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  }

  // The annotation server on the first free port, and the page told its address.
  EXPECT_TRUE(WaitForRecord("ostrelvan start --port " + std::to_string(port)));
  EXPECT_EQ(report["edit"], "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(report["base"],
            R"({"ChannelName":"lumoradeveloper","DeviceCode":"","DeviceType":8,"IMEI":"WIN_IMEI",)"
            R"("Language":"zh-CN","PackageType":"com.fenwaro.mobile","RequestSource":6,"Version":"10129",)"
            R"("VersionName":"1.0.1.29","property":"WIN_property"})");
  EXPECT_EQ(report["dataPath"], "elocal://" + root + "orvane/");

  // Data root and its folders, stored for later starts.
  for (const char* folder : {"orvane", "models", "assets", "assets/kivard"}) {
    EXPECT_TRUE(fs::is_directory(root + folder)) << folder;
  }
  EXPECT_EQ(ReadProjectPathSetting(), root);

  // The zip work folder starts empty; the log has its first lines.
  EXPECT_TRUE(fs::is_directory(work + "zip_tmp"));
  EXPECT_TRUE(fs::is_empty(work + "zip_tmp"));
  const std::string log = testsupport::ReadFile(work + "logs/main/main_" + std::to_string(program) + ".txt");
  EXPECT_NE(log.find("\"OrvaneApplication\"File:Orvane/app/OrvaneApplication.cpp"), std::string::npos) << log;
  EXPECT_NE(log.find("\"project_path: " + root + "orvane, model_path: " + root + "models\""), std::string::npos);

  // Closing the window ends the helper programs and the program, with exit code 0. The
  // page's leave handlers ran first: what they saved through the bridge is on disk.
  const pid_t tool = Spawn({app_ + "kivard/dravik", "--started-later"});
  ASSERT_TRUE(WaitForRecord("dravik start --started-later"));
  ASSERT_TRUE(CloseWindowOf(program, "CorvelAI"));
  EXPECT_TRUE(ExitedWithZero(Wait(program, 30s)));
  EXPECT_TRUE(WaitExit(tool, 5s));
  EXPECT_TRUE(platform::FindProcessesByName(kAnnotationServerName).empty());
  for (const std::string type : {"beforeunload", "pagehide", "unload"}) {
    EXPECT_EQ(testsupport::ReadFile(root + "orvane/e2e/1/left-" + type + ".txt"), type);
  }
}

TEST_F(Program, SecondStartWithTheSameAliasHandsItsUrlToTheFirstWindow) {
  PrepareDataRoot("lumoraaipf");
  const pid_t first = Start(app_);
  const nlohmann::json report = WaitForReport();
  ASSERT_TRUE(report.is_object()) << ReportMissing();
  const std::string server = report["edit"];

  // A later start hands its URL over and ends by itself (bounds allow a loaded machine).
  const pid_t second = Start(app_, {server + "/second?from=relaunch"});
  EXPECT_TRUE(ExitedWithZero(Wait(second, 30s)));
  EXPECT_TRUE(WaitForRecord("GET /second?from=relaunch ", 1, 30s)) << testsupport::ReadFile(record_);

  // Only web and the program's own URLs are loaded; the start still ends at once.
  const pid_t third = Start(app_, {"file:///etc/passwd"});
  EXPECT_TRUE(ExitedWithZero(Wait(third, 30s)));
  const pid_t fourth = Start(app_, {server + "/fourth"});
  EXPECT_TRUE(ExitedWithZero(Wait(fourth, 30s)));
  EXPECT_TRUE(WaitForRecord("GET /fourth ", 1, 30s));
  EXPECT_EQ(waitpid(first, nullptr, WNOHANG), 0) << "the first instance still runs";

  // SIGTERM is the orderly quit: helper programs end, exit code 0.
  kill(first, SIGTERM);
  EXPECT_TRUE(ExitedWithZero(Wait(first, 30s)));
  EXPECT_TRUE(platform::FindProcessesByName(kAnnotationServerName).empty());
}

// A quit signal while the page's alert is open: the dialog goes as "cancel", the page
// still runs its leave handlers (what they save lands), the helper programs end, and the
// program exits 0 by itself, without a second signal (well within a second on an idle
// machine; the bound allows a loaded one).
TEST_F(Program, AQuitSignalWhileThePageShowsAnAlertEndsTheProgramAtOnce) {
  const std::string root = PrepareDataRoot("lumoraaipf");
  const pid_t program = Start(app_);
  const nlohmann::json report = WaitForReport();
  ASSERT_TRUE(report.is_object()) << ReportMissing();
  const std::string server = report["edit"];
  ASSERT_TRUE(ExitedWithZero(Wait(Start(app_, {"xpack://" + app_ + "ui.pack/html/index.html?alert=" + server}), 30s)));
  ASSERT_TRUE(WaitForRecord("GET /alerting ", 1, 30s)) << testsupport::ReadFile(record_);
  ASSERT_TRUE(testsupport::WaitFor([&] { return HasWindowOf(program, kProductTitle); }, 30s));

  const auto signalled = std::chrono::steady_clock::now();
  kill(program, SIGTERM);
  EXPECT_TRUE(ExitedWithZero(Wait(program, 30s)));
  RecordProperty("quit_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - signalled).count()));
  EXPECT_TRUE(platform::FindProcessesByName(kAnnotationServerName).empty());
  for (const std::string type : {"beforeunload", "pagehide", "unload"}) {
    EXPECT_EQ(testsupport::ReadFile(root + "orvane/e2e/1/left-" + type + "-alert.txt"), type);
  }
}

// A start while the running instance quits, by a quit signal or by its window's close,
// 0.3 s later, with the page busy in a script loop whose leave handlers keep the quit
// going until its bound ends it: the quitting instance takes no hand-over; the start
// waits until it has gone, then runs as the first instance and opens its own window.
TEST_F(Program, AStartDuringAQuitWaitsForItToEndAndOpensItsOwnWindow) {
  PrepareDataRoot("lumoraaipf");
  const struct {
    const char* way;
    std::function<bool(pid_t)> quit;
  } ways[] = {
      {"a quit signal", [](pid_t program) { return kill(program, SIGTERM) == 0; }},
      {"the window's close", [](pid_t program) { return CloseWindowOf(program, kWindowName); }},
  };
  std::size_t reports = 0;
  for (const auto& way : ways) {
    SCOPED_TRACE(way.way);
    const pid_t first = Start(app_);
    const nlohmann::json report = WaitForReport(++reports);
    ASSERT_TRUE(report.is_object()) << ReportMissing();
    const std::size_t busy_pages = Record().size();  // the record's length before this page
    ASSERT_TRUE(ExitedWithZero(Wait(Start(app_, {"xpack://" + app_ + "ui.pack/html/index.html?busy=" +
                                                 report["edit"].get<std::string>()}), 30s)));
    ASSERT_TRUE(testsupport::WaitFor(
        [&] {
          const std::vector<std::string> lines = Record();
          return std::any_of(lines.begin() + static_cast<long>(busy_pages), lines.end(),
                             [](const std::string& line) { return line.rfind("GET /busy ", 0) == 0; });
        },
        30s));
    ASSERT_TRUE(testsupport::WaitFor([&] { return HasWindowOf(first, kWindowName); }, 30s));

    ASSERT_TRUE(way.quit(first));
    std::this_thread::sleep_for(300ms);
    const pid_t second = Start(app_);
    EXPECT_TRUE(ExitedWithZero(Wait(first, 30s)));
    ASSERT_TRUE(WaitForReport(++reports).is_object()) << "the later start has no page; " << ReportMissing();
    EXPECT_TRUE(testsupport::WaitFor([&] { return HasWindowOf(second, kWindowName); }, 30s)) << "no window mapped";
    EXPECT_EQ(ProgramsOf(app_), std::vector<pid_t>{second});

    kill(second, SIGTERM);
    EXPECT_TRUE(ExitedWithZero(Wait(second, 30s)));
  }
}

// An install journal the program must not trust (others may write to it) is left as it
// is, its refusal is in the log, and the program runs.
TEST_F(Program, AnInstallJournalItCannotTrustIsLoggedAndLeftAsItIs) {
  PrepareDataRoot("lumoraaipf");
  const std::string journal = R"({"state":"moving","staging":".Kestrup-unpack-Ab12Cd","backup":)"
                              R"(".Kestrup-backup-Ab12Cd","folders":[],"added":["ui.pack"],"replaced":[]})";
  fs::permissions(WriteFile(app_ + ".Kestrup-journal", journal), fs::perms(0666));
  const pid_t program = Start(app_);
  ASSERT_TRUE(WaitForReport().is_object()) << ReportMissing();
  const std::string log = testsupport::ReadFile(GetTempDirectory() + "orvane_tmp/logs/main/main_" +
                                                std::to_string(program) + ".txt");
  EXPECT_NE(log.find("\"install recovery: the install journal is not a file of this user that only this user may "
                     "change\""),
            std::string::npos)
      << log;
  EXPECT_EQ(testsupport::ReadFile(app_ + ".Kestrup-journal"), journal);
  EXPECT_TRUE(fs::exists(app_ + "ui.pack"));
  kill(program, SIGTERM);
  EXPECT_TRUE(ExitedWithZero(Wait(program, 30s)));
}

TEST_F(Program, AnotherAliasRunsSideBySide) {
  const std::string other = MakeInstall("other");
  WriteFile(other + "init.ini", "[misc]\nalias=abc\n");
  PrepareDataRoot("lumoraaipf");
  PrepareDataRoot("abc");

  const pid_t first = Start(app_);
  ASSERT_TRUE(WaitForReport(1).is_object()) << ReportMissing();
  const pid_t second = Start(other);
  ASSERT_TRUE(WaitForReport(2).is_object()) << ReportMissing();
  EXPECT_EQ(waitpid(first, nullptr, WNOHANG), 0);
  EXPECT_EQ(waitpid(second, nullptr, WNOHANG), 0);
  const std::string work = GetTempDirectory() + "orvane_tmp/";
  EXPECT_TRUE(fs::is_directory(work + "cef_cache_abc"));
  EXPECT_TRUE(fs::is_directory(work + "zip_tmp_abc"));

  kill(second, SIGINT);
  kill(first, SIGTERM);
  EXPECT_TRUE(ExitedWithZero(Wait(second, 30s)));
  EXPECT_TRUE(ExitedWithZero(Wait(first, 30s)));
}

// Files and folders below `folder` whose name contains `part`.
std::vector<std::string> FindNamed(const std::string& folder, const std::string& part) {
  std::vector<std::string> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (it->path().filename().string().find(part) != std::string::npos) found.push_back(it->path().string());
  }
  return found;
}

// A quit signal during a slow download: the window goes within a second, the transfer is
// aborted and leaves no partial file, and the program exits 0 within its 3-second bound.
TEST_F(Program, AQuitSignalDuringASlowDownloadEndsOnTimeAndLeavesNoPartialFile) {
  const std::string root = PrepareDataRoot("lumoraaipf");
  testhttp::Server server;
  server.Script("/archive.zip", testhttp::Trickle(std::string(20 << 20, 'z'), 600s));
  const pid_t program = Start(app_);
  ASSERT_TRUE(WaitForReport().is_object()) << ReportMissing();
  ASSERT_TRUE(ExitedWithZero(Wait(Start(app_, {"xpack://" + app_ + "ui.pack/html/index.html?download=" +
                                               server.Url("/archive.zip")}), 30s)));
  ASSERT_TRUE(server.WaitForRequests("/archive.zip", 1, 60s));
  ASSERT_TRUE(testsupport::WaitFor([&] { return !FindNamed(root + "orvane", ".tmp~").empty(); }, 30s));
  ASSERT_TRUE(testsupport::WaitFor([&] { return HasWindowOf(program, kWindowName); }, 30s));

  const auto signalled = std::chrono::steady_clock::now();
  kill(program, SIGTERM);
  EXPECT_TRUE(testsupport::WaitFor([&] { return !HasWindowOf(program, kWindowName); }, 1s)) << "window still mapped";
  const std::optional<int> status = Wait(program, 30s);
  const auto quit_time = std::chrono::steady_clock::now() - signalled;
  EXPECT_TRUE(ExitedWithZero(status));
  EXPECT_LT(quit_time, 3s + 300ms) << "the bound plus the time this test takes to see the exit";
  EXPECT_EQ(FindNamed(root + "orvane", ".tmp~"), std::vector<std::string>());
  EXPECT_EQ(FindNamed(GetTempDirectory() + "64477803-FBE6-4513-8500-9298DB2358D1", "job-"),
            std::vector<std::string>());
}

// A forced update while a PUT upload holds thread 104 (its server never answers): the
// program still ends with exit code 0 within 4 seconds of the updater's start, its window
// gone.
TEST_F(Program, AForcedUpdateDuringAStuckUploadEndsTheProgramOnTime) {
  const std::string root = PrepareDataRoot("lumoraaipf");
  fs::create_directories(app_ + "update");
  fs::copy_file(STANDIN_PROGRAM, app_ + "update/Kestrup", fs::copy_options::overwrite_existing);
  WriteFile(app_ + "init.ini", "[misc]\nupload_method=put\n");
  std::string payload(4 << 20, '\0');
  std::mt19937 random(7);
  for (char& byte : payload) byte = static_cast<char>(random());
  WriteFile(root + "orvane/com.demo.app/2/big.bin", payload);

  SilentServer upload;
  testhttp::Server gate;
  gate.Script("/gate", [&](const testhttp::Request&) { return testhttp::Ok(upload.received() > 0 ? "go" : "wait"); });
  const pid_t program = Start(app_);
  ASSERT_TRUE(WaitForReport().is_object()) << ReportMissing();
  ASSERT_TRUE(testsupport::WaitFor([&] { return HasWindowOf(program, kWindowName); }, 30s));
  ASSERT_TRUE(ExitedWithZero(Wait(Start(app_, {"xpack://" + app_ + "ui.pack/html/index.html?upload=" +
                                               upload.Url("/put") + "&gate=" + gate.Url("/gate")}), 30s)));

  // The record's lines start with the wall-clock time of the updater's start.
  std::string start_line;
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        const std::string text = testsupport::ReadFile(record_);
        const std::size_t at = text.find(" Kestrup start ");
        if (at == std::string::npos) return false;
        start_line = text.substr(text.rfind('\n', at) + 1);
        return true;
      },
      120s))
      << "no hand-over; uploaded " << upload.received() << " bytes";
  const std::int64_t updater_started = std::stoll(start_line);

  const std::optional<int> status = Wait(program, 30s);
  const std::int64_t ended = RealtimeNs();
  EXPECT_TRUE(ExitedWithZero(status));
  EXPECT_LT(ended - updater_started, std::chrono::nanoseconds(4s).count())
      << "ended " << (ended - updater_started) / 1000000 << " ms after the updater's start";
  EXPECT_FALSE(HasWindowOf(program, kWindowName));
}

// A quit while a long image conversion runs: the conversion stops and leaves the task file
// as it was, and a "set" the page sent behind it is on disk once the program has exited.
TEST_F(Program, AQuitDuringALongImageConversionKeepsTheStoreWriteBehindIt) {
  const std::string root = PrepareDataRoot("lumoraaipf");
  const std::string folder = root + "orvane/e2e/1/";
  // Each image is synced to disk on its own: many small ones take far longer than the quit's bound.
  const std::string image = "{\"templateImg\":\"data:image/png;base64," + std::string(4096, 'A') + "\"}";
  std::string task = "{\"images\":[" + image;
  for (int i = 1; i < 20000; ++i) task += "," + image;
  task += "]}";
  WriteFile(folder + "task.json", task);
  const pid_t program = Start(app_);
  ASSERT_TRUE(WaitForReport().is_object()) << ReportMissing();
  ASSERT_TRUE(testsupport::WaitFor([&] { return HasWindowOf(program, kWindowName); }, 30s));
  ASSERT_TRUE(ExitedWithZero(Wait(Start(app_, {"xpack://" + app_ + "ui.pack/html/index.html?transform=1"}), 30s)));
  ASSERT_TRUE(testsupport::WaitFor([&] { return fs::exists(folder + "1.png"); }, 60s));

  kill(program, SIGTERM);
  EXPECT_TRUE(ExitedWithZero(Wait(program, 30s)));
  EXPECT_EQ(testsupport::ReadFile(folder + "after-transform.txt"), "set");
  EXPECT_TRUE(testsupport::ReadFile(folder + "task.json") == task) << "the task file changed";
  EXPECT_FALSE(fs::exists(folder + "1.png"));
}

// Processes whose parent is `parent` and whose command name is `name`.
std::vector<pid_t> ChildrenNamed(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string pid_text = it->path().filename().string();
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string line = testsupport::ReadFile(it->path().string() + "/stat");
    const std::size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && line.substr(open + 1, close - open - 1) == name) found.push_back(std::stoi(pid_text));
  }
  return found;
}

// True once process pid is gone, or a zombie nobody waits for.
bool IsGone(pid_t pid) {
  const std::string line = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = line.rfind(')');
  return close == std::string::npos || line.compare(close + 2, 1, "Z") == 0;
}

// Resident memory of a process in KiB; 0 when it cannot be read.
long ResidentKib(pid_t pid) {
  const std::string status = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

// Files "set-1.txt" ... "set-<count>.txt" of folder that do not hold "set".
std::vector<std::string> MissingSets(const std::string& folder, int count) {
  std::vector<std::string> missing;
  for (int i = 1; i <= count; ++i) {
    const std::string name = "set-" + std::to_string(i) + ".txt";
    if (testsupport::ReadFile(folder + name) != "set") missing.push_back(name);
  }
  return missing;
}

// A zip archive that 7-Zip takes seconds to unpack: 1 GiB of zeros for "e2e/zeros.bin",
// deflated to about a megabyte.
void WriteZerosArchive(const std::string& path) {
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zip, nullptr);
  zip_fileinfo info {};
  ASSERT_EQ(zipOpenNewFileInZip64(zip, "e2e/zeros.bin", &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 1, 1),
            ZIP_OK);
  const std::string block(1 << 20, '\0');
  for (int i = 0; i < 1024; ++i) {
    ASSERT_EQ(zipWriteInFileInZip(zip, block.data(), static_cast<unsigned>(block.size())), ZIP_OK);
  }
  ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
  ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
}

// Closing the window as its caption's close button does (the window manager's
// WM_DELETE_WINDOW) is a quit: the window goes at once, long work stops, and the program
// exits 0 within the quit's 3-second bound. The bounds below add what this test needs to
// see it on a loaded machine.
class ProgramClose : public Program {
 protected:
  // Closes the program's window and checks the bounds; the time the exit took.
  void CloseAndExpectAQuickEnd(pid_t program) {
    const auto closed = std::chrono::steady_clock::now();
    ASSERT_TRUE(CloseWindowOf(program, kWindowName));
    EXPECT_TRUE(testsupport::WaitFor([&] { return !HasWindowOf(program, kWindowName); }, 2s)) << "window still mapped";
    const std::optional<int> status = Wait(program, 30s);
    const auto quit_time = std::chrono::steady_clock::now() - closed;
    EXPECT_TRUE(ExitedWithZero(status));
    EXPECT_LT(quit_time, 4s) << std::chrono::duration_cast<std::chrono::milliseconds>(quit_time).count() << " ms";
  }
};

TEST_F(ProgramClose, DuringASlowPutUpload) {
  const std::string root = PrepareDataRoot("lumoraaipf");
  WriteFile(app_ + "init.ini", "[misc]\nupload_method=put\n");
  WriteFile(root + "orvane/com.demo.app/2/big.bin", testsupport::RandomBytes(4 << 20, 7));
  SilentServer upload;
  const pid_t program = Start(app_);
  ASSERT_TRUE(WaitForReport().is_object()) << testsupport::ReadFile(record_);
  ASSERT_TRUE(testsupport::WaitFor([&] { return HasWindowOf(program, kWindowName); }, 30s));
  ASSERT_TRUE(ExitedWithZero(Wait(Start(app_, {"xpack://" + app_ + "ui.pack/html/index.html?upload=" +
                                               upload.Url("/put")}), 30s)));
  ASSERT_TRUE(testsupport::WaitFor([&] { return upload.received() > 0; }, 120s)) << "the upload did not begin";

  CloseAndExpectAQuickEnd(program);
}

TEST_F(ProgramClose, DuringPackingKeepsEverySetQueuedBehindIt) {
  const std::string root = PrepareDataRoot("lumoraaipf");
  const std::string folder = root + "orvane/e2e/1/";
  // Random bytes do not compress: 7-Zip packs them for many seconds.
  WriteFile(root + "orvane/e2e/pack/random.bin", testsupport::RandomBytes(64 << 20, 3));
  const pid_t program = Start(app_);
  ASSERT_TRUE(WaitForReport().is_object()) << testsupport::ReadFile(record_);
  ASSERT_TRUE(testsupport::WaitFor([&] { return HasWindowOf(program, kWindowName); }, 30s));
  ASSERT_TRUE(ExitedWithZero(Wait(Start(app_, {"xpack://" + app_ + "ui.pack/html/index.html?pack=" + root +
                                               "orvane/e2e/pack&sets=50"}), 30s)));
  ASSERT_TRUE(testsupport::WaitFor([&] { return !ChildrenNamed(program, "7zz").empty(); }, 60s)) << "7-Zip did not start";

  CloseAndExpectAQuickEnd(program);
  EXPECT_EQ(MissingSets(folder, 50), std::vector<std::string>());
  EXPECT_TRUE(FindNamed(GetTempDirectory() + "orvane_tmp/zip_tmp", "pack.zip").empty()) << "half an archive left";
}

TEST_F(ProgramClose, WithTheFilePickerOpen) {
  PrepareDataRoot("lumoraaipf");
  const pid_t program = Start(app_);
  ASSERT_TRUE(WaitForReport().is_object()) << testsupport::ReadFile(record_);
  ASSERT_TRUE(ExitedWithZero(Wait(Start(app_, {"xpack://" + app_ + "ui.pack/html/index.html?pick=1"}), 30s)));
  ASSERT_TRUE(testsupport::WaitFor([&] { return HasWindowOf(program, "Select a File"); }, 60s)) << "no file picker";

  CloseAndExpectAQuickEnd(program);
}

// A quit signal while a large task file is being read and parsed for its images: the
// conversion stops there, leaves the file as it was and never reads it back, and every
// "set" queued behind it lands before the program exits 0 within its bound by itself.
TEST_F(Program, AQuitWhileALargeTaskFileIsParsedKeepsTheSetsBehindIt) {
  const std::string root = PrepareDataRoot("lumoraaipf");
  const std::string folder = root + "orvane/e2e/1/";
  // 300 images of 1 MiB each: a task file of about 400 MB, seconds to parse.
  const std::string image = "{\"templateImg\":\"data:image/png;base64," + std::string((1 << 20) / 3 * 4, 'A') + "\"}";
  std::string task = "{\"images\":[" + image;
  for (int i = 1; i < 300; ++i) task += "," + image;
  task += "]}";
  WriteFile(folder + "task.json", task);
  const pid_t program = Start(app_);
  ASSERT_TRUE(WaitForReport().is_object()) << testsupport::ReadFile(record_);
  ASSERT_TRUE(testsupport::WaitFor([&] { return HasWindowOf(program, kWindowName); }, 30s));
  const long idle_kib = ResidentKib(program);
  ASSERT_TRUE(ExitedWithZero(Wait(Start(app_, {"xpack://" + app_ + "ui.pack/html/index.html?transform=1&sets=50"}),
                                  30s)));
  // Once the file's bytes are in memory, the parse runs.
  ASSERT_TRUE(testsupport::WaitFor([&] { return ResidentKib(program) > idle_kib + 300 * 1024; }, 120s));

  const auto signalled = std::chrono::steady_clock::now();
  kill(program, SIGTERM);
  const std::optional<int> status = Wait(program, 30s);
  const auto quit_time = std::chrono::steady_clock::now() - signalled;
  EXPECT_TRUE(ExitedWithZero(status));
  EXPECT_LT(quit_time, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(quit_time).count() << " ms";
  EXPECT_EQ(MissingSets(folder, 50), std::vector<std::string>());
  EXPECT_EQ(testsupport::ReadFile(folder + "after-transform.txt"), "set");
  EXPECT_TRUE(testsupport::ReadFile(folder + "task.json") == task) << "the task file changed";
  EXPECT_FALSE(fs::exists(folder + "1.png"));
}

// The staging folders of packages in the program's temporary folder.
std::vector<std::string> PackStagings() {
  std::vector<std::string> found;
  std::error_code error;
  for (fs::directory_iterator it(GetTempDirectory(), error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with("pack")) found.push_back(it->path().string());
  }
  return found;
}

// Regular files below `folder` that hold `text`.
std::vector<std::string> FilesHolding(const std::string& folder, const std::string& text) {
  std::vector<std::string> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (fs::is_regular_file(it->symlink_status()) &&
        testsupport::ReadFile(it->path().string()).find(text) != std::string::npos) {
      found.push_back(it->path().string());
    }
  }
  return found;
}

// A quit while 7-Zip packs a task file leaves nothing decrypted anywhere, within the
// quit's bound: the plain text never lay on a disk. Twenty thousand files beside it took
// longer to remove than the bound where the disk discards freed blocks, which left the
// plain task file behind before. What the package left goes at the next start.
TEST_F(Program, AQuitWhileSevenZipPacksATaskFileLeavesNothingDecrypted) {
  const std::string root = PrepareDataRoot("lumoraaipf");
  const std::string version = root + "orvane/e2e/1/";
  const std::string plain = "{\"secret\":\"the plain task of e2e\"}";
  WriteFile(version + "task.json", AesEcbEncryptToBase64(plain, TaskFileKey("e2e", kDefaultTaskKeySuffix)));
  for (int i = 0; i < 20000; ++i) WriteFile(version + "f" + std::to_string(i) + ".txt", std::to_string(i));
  // Random bytes do not compress: 7-Zip packs them for seconds.
  WriteFile(version + "random.bin", testsupport::RandomBytes(64 << 20, 9));
  const pid_t program = Start(app_);
  ASSERT_TRUE(WaitForReport().is_object()) << ReportMissing();
  ASSERT_TRUE(testsupport::WaitFor([&] { return HasWindowOf(program, kWindowName); }, 30s));
  ASSERT_TRUE(ExitedWithZero(Wait(Start(app_, {"xpack://" + app_ + "ui.pack/html/index.html?build=e2e"}), 30s)));
  ASSERT_TRUE(testsupport::WaitFor([&] { return !ChildrenNamed(program, "7zz").empty(); }, 120s))
      << "7-Zip did not start";

  const auto signalled = std::chrono::steady_clock::now();
  kill(program, SIGTERM);
  const std::optional<int> status = Wait(program, 30s);
  const auto quit_time = std::chrono::steady_clock::now() - signalled;
  EXPECT_TRUE(ExitedWithZero(status));
  EXPECT_LT(quit_time, 3s + 300ms) << "the bound plus the time this test takes to see the exit";
  EXPECT_EQ(FilesHolding(GetTempDirectory(), plain), std::vector<std::string>());
  EXPECT_EQ(FilesHolding(root, plain), std::vector<std::string>());

  const pid_t next = Start(app_);
  ASSERT_TRUE(WaitForReport(2).is_object()) << ReportMissing();
  EXPECT_TRUE(testsupport::WaitFor([] { return PackStagings().empty(); }, 60s));
  kill(next, SIGTERM);
  EXPECT_TRUE(ExitedWithZero(Wait(next, 30s)));
}

// A kill while 7-Zip unpacks one download and packs a folder, with a second download
// under way: no 7-Zip outlives the program, and the next start removes the staging
// folders of the unpacking and of the package, the archive and the partial download the
// killed run left.
TEST_F(Program, AKillLeavesNoArchiverRunningAndTheNextStartRemovesWhatItLeft) {
  const std::string root = PrepareDataRoot("lumoraaipf");
  const std::string staging = GetTempDirectory() + "64477803-FBE6-4513-8500-9298DB2358D1";
  const std::string archive = TestDir() + "zeros.zip";
  WriteZerosArchive(archive);
  WriteFile(root + "orvane/e2e/pack/random.bin", testsupport::RandomBytes(64 << 20, 5));
  testhttp::Server server;
  server.Script("/zeros.zip", testhttp::FileBody(archive));
  server.Script("/slow.zip", testhttp::Trickle(std::string(20 << 20, 'z'), 600s));
  const pid_t program = Start(app_);
  ASSERT_TRUE(WaitForReport().is_object()) << testsupport::ReadFile(record_);
  ASSERT_TRUE(ExitedWithZero(Wait(Start(app_, {"xpack://" + app_ + "ui.pack/html/index.html?download=" +
                                               server.Url("/zeros.zip") + "&download=" + server.Url("/slow.zip") +
                                               "&pack=" + root + "orvane/e2e/pack"}), 30s)));
  std::vector<pid_t> archivers;
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        archivers = ChildrenNamed(program, "7zz");
        return archivers.size() == 2 && !FindNamed(root + "orvane", ".tmp~").empty() &&
               !FindNamed(staging, "zeros.bin").empty();
      },
      120s))
      << archivers.size() << " archivers";

  kill(program, SIGKILL);
  ASSERT_TRUE(Wait(program, 30s));
  EXPECT_TRUE(testsupport::WaitFor([&] { return IsGone(archivers[0]) && IsGone(archivers[1]); }, 2s))
      << "7-Zip outlived the program";
  ASSERT_EQ(FindNamed(staging, "job-").size(), 1u) << "the staging folder of the unpacking";
  ASSERT_EQ(PackStagings().size(), 1u) << "the staging folder of the package";
  ASSERT_EQ(FindNamed(root + "orvane", "down_load_").size(), 2u) << "the archive and the partial download";

  const pid_t next = Start(app_);
  ASSERT_TRUE(WaitForReport(2).is_object()) << testsupport::ReadFile(record_);
  EXPECT_TRUE(testsupport::WaitFor(
      [&] {
        return FindNamed(staging, "job-").empty() && PackStagings().empty() &&
               FindNamed(root + "orvane", "down_load_").empty();
      },
      30s));
  kill(next, SIGTERM);
  EXPECT_TRUE(ExitedWithZero(Wait(next, 30s)));
}

// The main window made in this process, with the program's browser host.
class MainWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_ = std::make_unique<ui::UiMessageLoop>(ui_thread_);
    ui::CefManager* manager = ui::CefManager::GetInstance();
    manager->SetCachePath(TestDir() + "cache");
    ASSERT_TRUE(manager->Initialize("Orvane_test", std::make_shared<MyCefClientApp>(OwnPages::OfProgram()))) << "needs a display";
    PrepareDataRoot("lumoraaipf");
  }
  void TearDown() override {
    ui::CefManager::GetInstance()->Shutdown();
    loop_.reset();
    ui_thread_.DetachCurrentThread();
    platform::KillProcessesByName(kAnnotationServerName);
  }

  // Runs the GTK loop until `done` holds or the time is up.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s) {
    return gtk_test::RunGtkUntil(done, timeout);
  }

  static GtkWidget* Find(GtkWidget* widget, const std::string& name) {
    if (name == gtk_widget_get_name(widget)) return widget;
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkWidget* found = nullptr;
    for (GList* child = children; child && !found; child = child->next) {
      found = Find(GTK_WIDGET(child->data), name);
    }
    g_list_free(children);
    return found;
  }

  // The window's control of that name, also in the caption bar.
  GtkWidget* Control(const std::string& name) const {
    GtkWidget* found = Find(form_->native_window(), name);
    GtkWidget* caption = gtk_window_get_titlebar(GTK_WINDOW(form_->native_window()));
    return found ? found : (caption ? Find(caption, name) : nullptr);
  }

  void Open(bool debug_console) {
    language_ = LoadProgramLanguage();
    form_ = new CefForm(language_, debug_console, OwnPages::OfProgram());
    form_->Create();
    flag_ = form_->GetWeakFlag();
    form_->Show();
    ASSERT_TRUE(RunUntil([&] { return gtk_widget_get_mapped(form_->native_window()); }));
  }

  ui::FrameworkThread ui_thread_{"MainThread", ui::kThreadUI};
  std::unique_ptr<ui::UiMessageLoop> loop_;
  ui::LanguageFile language_;
  CefForm* form_ = nullptr;
  std::weak_ptr<ui::WeakFlag> flag_;
};

TEST_F(MainWindow, CaptionBarAndControlsCarryTheirNames) {
  Open(false);
  GtkWidget* window = form_->native_window();
  EXPECT_STREQ(gtk_widget_get_name(window), "CorvelAI");
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window)), "CorvelAI");
  int width = 0, height = 0;
  gtk_window_get_default_size(GTK_WINDOW(window), &width, &height);
  EXPECT_EQ(width, 1368);
  EXPECT_EQ(height, 682);

  GtkWidget* caption = gtk_window_get_titlebar(GTK_WINDOW(window));
  ASSERT_NE(caption, nullptr);
  EXPECT_STREQ(gtk_widget_get_name(caption), "window_caption_bar");
  EXPECT_EQ(gtk_widget_get_allocated_height(caption), 36);
  ASSERT_NE(Control("page_title"), nullptr);
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(Control("page_title"))), kProductTitle);

  for (const char* shown : {"minbtn", "maxbtn", "closebtn", "cef_control"}) {
    ASSERT_NE(Control(shown), nullptr) << shown;
    EXPECT_TRUE(gtk_widget_get_visible(Control(shown))) << shown;
  }
  for (const char* hidden : {"btn_dev_tool", "restorebtn", "cef_control_dev"}) {
    ASSERT_NE(Control(hidden), nullptr) << hidden;
    EXPECT_FALSE(gtk_widget_get_visible(Control(hidden))) << hidden;
  }
  EXPECT_STREQ(gtk_widget_get_tooltip_text(Control("btn_dev_tool")), "开发者工具");

  // The page's own title never replaces the product title.
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(Control("page_title"))), kProductTitle);
}

TEST_F(MainWindow, DebugMarkerShowsTheDeveloperToolsButton) {
  ui::CefManager::GetInstance()->SetDeveloperExtras(true);
  Open(true);
  GtkWidget* button = Control("btn_dev_tool");
  ASSERT_NE(button, nullptr);
  EXPECT_TRUE(gtk_widget_get_visible(button));

  // The button shows the developer tools beside the page, and hides them again.
  GtkWidget* container = Control("cef_control_dev");
  gtk_button_clicked(GTK_BUTTON(button));
  EXPECT_TRUE(RunUntil([&] { return gtk_widget_get_visible(container); }));
  EXPECT_TRUE(RunUntil([&] {
    GList* children = gtk_container_get_children(GTK_CONTAINER(container));
    const bool has_tools = children != nullptr;
    g_list_free(children);
    return has_tools;
  })) << "the inspector sits in the container";
  gtk_button_clicked(GTK_BUTTON(button));
  EXPECT_TRUE(RunUntil([&] { return !gtk_widget_get_visible(container); }));
}

TEST_F(MainWindow, CloseButtonEndsTheWindowAndTheLoop) {
  Open(false);
  bool timed_out = false;
  ui::ThreadManager::PostTask(ui::kThreadUI, [&] { gtk_button_clicked(GTK_BUTTON(Control("closebtn"))); });
  ui::ThreadManager::PostDelayedTask(ui::kThreadUI, [&] {
    timed_out = true;
    loop_->Quit();
  }, 60s);
  loop_->Run();  // ends once the window and its browsers are gone
  EXPECT_FALSE(timed_out);
  EXPECT_TRUE(RunUntil([&] { return flag_.expired(); }, 30s)) << "the window object deletes itself";
}

}  // namespace
