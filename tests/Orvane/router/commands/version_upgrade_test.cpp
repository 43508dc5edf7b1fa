// The update hand-over: the command called as the page bridge calls it, with a program
// folder of the test's own whose updater is a recording stand-in. The command ends every
// process named like the helper programs and the updater, so these tests run alone.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "Orvane/router/client_info.h"
#include "Orvane/router/eJSRouteCmd.h"
#include "common/misctools/misctools.h"
#include "platform/proc_scan.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_cef_control.h"
#include "tests/support/test_env.h"
#include "tests/support/ui_thread.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::KilledBySigkill;
using testsupport::Spawn;
using testsupport::TestDir;
using testsupport::WaitExit;

class VersionUpgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    SetProgramVersion("1.0.1.29", 10129);
    setenv("ORVANE_STANDIN_RECORD", record_.c_str(), 1);
    fs::create_directories(app_ + "update");
    fs::copy_file(STANDIN_PROGRAM, app_ + "update/Kestrup");
    router_.context().SetServices(ProcessCommandServices());
    router_.context().SetQuitProgram([this] {
      quit_after_ = std::chrono::steady_clock::now() - called_;
      ++quits_;
    });
  }

  void TearDown() override {
    for (const char* name : {kUpdaterProgramName, kAnnotationServerName, kMarkupToolName})
      platform::KillProcessesByName(name);
  }

  void Call(const nlohmann::json& request) {
    const auto* handler = router_.FindHandler("versionUpgrade");
    ASSERT_NE(handler, nullptr);
    called_ = std::chrono::steady_clock::now();
    (*handler)(PageCall(router_, &page_, "up-1", ""), request.dump());
    EXPECT_TRUE(ui_.RunUntilIdle());
    EXPECT_TRUE(page_.page_calls().empty()) << "the command never answers";
  }

  // The description files in the temporary folder.
  std::vector<std::string> Descriptions() const {
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(GetTempDirectory()))
      if (entry.path().filename().string().rfind("kst", 0) == 0) files.push_back(entry.path().string());
    return files;
  }

  // The updater's start as the stand-in recorded it ("Kestrup start <arguments>").
  std::optional<std::string> WaitForUpdaterStart(std::chrono::milliseconds timeout = 20s) const {
    std::optional<std::string> found;
    testsupport::WaitFor(
        [&] {
          const std::string text = testsupport::ReadFile(record_);
          const std::size_t at = text.find(" Kestrup start --parm=");
          if (at == std::string::npos) return false;
          found = text.substr(at + 1, text.find('\n', at) - at - 1);
          return true;
        },
        timeout);
    return found;
  }

  testsupport::UiThread ui_;
  testsupport::FakeCefControl page_;
  const std::string app_ = TestDir() + "app/";
  const std::string record_ = TestDir() + "record.txt";
  eJSRouteCmd router_{app_};
  std::chrono::steady_clock::time_point called_;
  std::atomic<std::chrono::steady_clock::duration> quit_after_{};
  std::atomic<int> quits_ = 0;
};

TEST_F(VersionUpgrade, OnlyANewerVersionStartsTheUpdater) {
  const nlohmann::json not_newer[] = {{{"AppVersion", 10129}, {"UpdateType", 1}},
                                      {{"AppVersion", 10128}},
                                      {{"AppVersion", -5}},
                                      {{"AppName", "no version"}},
                                      {{"AppVersion", "10130"}}};
  for (const nlohmann::json& request : not_newer) Call(request);
  EXPECT_FALSE(WaitForUpdaterStart(1s));
  EXPECT_TRUE(Descriptions().empty());
  EXPECT_EQ(quits_, 0);

  Call({{"AppVersion", 10130}});
  EXPECT_TRUE(WaitForUpdaterStart());
}

TEST_F(VersionUpgrade, DescriptionIsCompactSortedUtf8AndTheUpdaterGetsItsPathAlone) {
  Call({{"AppName", "A"},
        {"AppVersion", 10200},
        {"AppVersionCode", "1.0.2.0"},
        {"AppUrl", "https://example.test/p.zip?sig=x"},
        {"AppSize", "35"},
        {"UpdateContent", "修复若干问题"},
        {"UpdateType", 2},
        {"UrlType", 1}});
  const std::optional<std::string> start = WaitForUpdaterStart();
  ASSERT_TRUE(start);
  const std::vector<std::string> files = Descriptions();
  ASSERT_EQ(files.size(), 1u);
  const std::string path = files[0];
  EXPECT_EQ(path.find(' '), std::string::npos);
  EXPECT_EQ(*start, "Kestrup start --parm=" + path) << "one argument: the option and the path";
  EXPECT_EQ(fs::path(path).filename().string().size(), std::string("kstXXXXXX.tmp").size());

  EXPECT_EQ(testsupport::ReadFile(path),
            R"({"AppName":"A","AppSize":"35","AppUrl":"https://example.test/p.zip?sig=x",)"
            R"("AppVersionCode":"1.0.2.0","UpdateContent":"修复若干问题","UpdateType":2,"UrlType":1,)"
            R"("domain":"","killprogress":null,"progress_name":"version_upgrade_test"})");
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(VersionUpgrade, HelperProgramsAndRunningUpdatersAreEndedFirst) {
  // The stand-ins run under the names the command ends.
  const std::string old_updater = TestDir() + "old/Kestrup";
  const std::string markup_tool = TestDir() + "kivard/dravik";
  fs::create_directories(TestDir() + "old");
  fs::create_directories(TestDir() + "kivard");
  fs::copy_file(STANDIN_PROGRAM, old_updater);
  fs::copy_file(STANDIN_DRAVIK, markup_tool);
  const pid_t server = Spawn({STANDIN_OSTRELVAN});
  const pid_t tool = Spawn({markup_tool});
  const pid_t updater = Spawn({old_updater});
  for (const char* name : {kAnnotationServerName, kMarkupToolName, kUpdaterProgramName})
    ASSERT_TRUE(testsupport::WaitFor([&] { return !platform::FindProcessesByName(name).empty(); })) << name;

  Call({{"AppVersion", 10130}});
  EXPECT_TRUE(KilledBySigkill(WaitExit(server, 10s)));
  EXPECT_TRUE(KilledBySigkill(WaitExit(tool, 10s)));
  EXPECT_TRUE(KilledBySigkill(WaitExit(updater, 10s)));
  ASSERT_TRUE(WaitForUpdaterStart());
  EXPECT_EQ(platform::FindProcessesByName(kUpdaterProgramName).size(), 1u) << "the new updater runs";
}

// The update that is not forced comes first: a quit it made would come before the forced
// update's, or moments after it.
TEST_F(VersionUpgrade, OnlyAForcedUpdateEndsTheProgramOnceTwoAndAHalfSecondsLater) {
  Call({{"AppVersion", 10130}, {"UpdateType", 2}});
  ASSERT_TRUE(WaitForUpdaterStart());

  // Also when the updater cannot be started.
  fs::remove(app_ + "update/Kestrup");
  testing::internal::CaptureStderr();
  Call({{"AppVersion", 10130}, {"UpdateType", 1}});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ShellExecuteEx failed with error: 2\n");
  ASSERT_TRUE(testsupport::WaitFor([&] { return quits_ > 0; }, 20s));
  EXPECT_GE(quit_after_.load(), 2400ms);
  EXPECT_FALSE(testsupport::WaitFor([&] { return quits_ > 1; }, 500ms)) << "a second quit";
}

}  // namespace
