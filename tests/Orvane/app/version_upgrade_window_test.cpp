// The update hand-over end to end under Xvfb: the real LumoraAiDev in an install folder of
// the test's own, whose page offers a forced update through NimCefWebInstance; the updater
// is a recording stand-in. The program ends every process named like the updater, so the
// test runs alone.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "common/misctools/misctools.h"
#include "common/settings/ini_file.h"
#include "platform/proc_scan.h"
#include "tests/Orvane/app/missing_report.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TestDir;

TEST(VersionUpgradeWindow, PageOffersAForcedUpdateAndTheProgramHandsOverAndEnds) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "needs a display (xvfb-run)";
  const std::string record = TestDir() + "record.txt";
  setenv("ORVANE_STANDIN_RECORD", record.c_str(), 1);
  const std::string app = TestDir() + "app/";
  fs::create_directories(app + "update");
  for (const auto& [from, to] : {std::pair{LUMORA_EXE, "LumoraAiDev"}, {UPDATE_PACK, "ui.pack"},
                                 {STANDIN_PROGRAM, "update/Kestrup"}, {STANDIN_OSTRELVAN, "ostrelvan"}}) {
    fs::copy_file(from, app + to);
  }
  fs::create_directories(GetLocalAppDataDirectory() + "lumoraaipf");
  WriteIniString(GetLocalAppDataDirectory() + "lumoraaipf/global.ini", "misc", "project_path",
                 TestDir() + "data_root/");

  const pid_t pid = testsupport::Spawn({app + "LumoraAiDev"});
  ASSERT_GT(pid, 0);
  std::set<pid_t> started{pid};

  // The updater is started with the description's path as its one argument.
  std::string start;
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        for (const std::string& line : testsupport::StandinRecordLines(record)) {
          if (line.rfind("Kestrup start ", 0) == 0) start = line;
        }
        return !start.empty();
      },
      60s))
      << "the page's offer did not reach the updater: " << MissingReportText(started, record);
  const auto handed_over = std::chrono::steady_clock::now();
  const std::string prefix = "Kestrup start --parm=";
  ASSERT_EQ(start.rfind(prefix, 0), 0u) << start;
  const nlohmann::json description =
      nlohmann::json::parse(testsupport::ReadFile(start.substr(prefix.size())), nullptr, false);
  EXPECT_EQ(description["UpdateType"], 1);
  EXPECT_EQ(description["AppVersionCode"], "9.9.9.9");
  EXPECT_EQ(description["UpdateContent"], "新版本说明");
  EXPECT_EQ(description["progress_name"], "LumoraAiDev");

  // About 2.5 seconds later the program has quit in order, with exit code 0.
  const std::optional<int> status = testsupport::WaitExit(pid, 30s);
  ASSERT_TRUE(status) << "the program still runs";
  EXPECT_GE(std::chrono::steady_clock::now() - handed_over, 1500ms);
  EXPECT_TRUE(testsupport::ExitedWithZero(status));
  EXPECT_FALSE(platform::FindProcessesByName(kUpdaterProgramName).empty()) << "the updater outlives the program";

  for (const char* name : {kUpdaterProgramName, kAnnotationServerName}) platform::KillProcessesByName(name);
}

}  // namespace
