// The update hand-over: the command called as the page bridge calls it, with stand-ins
// for the process services that record what the command ends and starts, so nothing
// outside the test is touched.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Orvane/router/eJSRouteCmd.h"
#include "common/misctools/misctools.h"
#include "tests/support/fake_cef_control.h"
#include "tests/support/test_env.h"
#include "tests/support/ui_thread.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TestDir;

class VersionUpgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    // Descriptions() iterates this folder, and the command writes its description files here, so
    // it must exist first.
    fs::create_directories(temp_);
    CommandServices services;
    services.temp_folder = temp_;
    services.executable_name = "LumoraAiDev";
    services.version_text = "1.0.1.29";
    // Requests are compared against this number; only an AppVersion above 10129 hands over.
    services.version_number = 10129;
    // The handler runs on this thread, so the stand-ins need no lock.
    services.end_processes_named = [this](std::string_view name) {
      steps_.push_back("end " + std::string(name));
      return 1;
    };
    // Records the command line as a step and keeps argv for later checks. The working folder must
    // be empty.
    services.start_detached = [this](const std::vector<std::string>& argv, const std::string& working_folder) {
      std::string step = "start";
      for (const std::string& word : argv) step += " " + word;
      steps_.push_back(step);
      EXPECT_EQ(working_folder, "");
      start_argv_ = argv;
      // What the updater would find in its description when it starts.
      if (argv.size() == 2 && argv[1].starts_with("--parm=")) {
        description_at_start_ = testsupport::ReadFile(argv[1].substr(std::string_view("--parm=").size()));
      }
      return start_result_;
    };
    router_.context().SetServices(std::move(services));
    // The quit arrives after Call has returned and may come from another thread, which is why
    // quit_after_ and quits_ are atomics that the test polls.
    router_.context().SetQuitProgram([this] {
      quit_after_ = std::chrono::steady_clock::now() - called_;
      ++quits_;
    });
  }

  void Call(const nlohmann::json& request) {
    const auto* handler = router_.FindHandler("versionUpgrade");
    ASSERT_NE(handler, nullptr);
    // The time is taken just before the handler runs, so quit_after_ measures the delay from the
    // call itself.
    called_ = std::chrono::steady_clock::now();
    (*handler)(PageCall(router_, &page_, "up-1", ""), request.dump());
    EXPECT_TRUE(ui_.RunUntilIdle());
    EXPECT_TRUE(page_.page_calls().empty()) << "the command never answers";
  }

  // The description files in the temporary folder.
  std::vector<std::string> Descriptions() const {
    std::vector<std::string> files;
    // Only files whose names begin with "kst" count as description files.
    for (const auto& entry : fs::directory_iterator(temp_))
      if (entry.path().filename().string().starts_with("kst")) files.push_back(entry.path().string());
    return files;
  }

  testsupport::UiThread ui_;
  testsupport::FakeCefControl page_;
  const std::string app_ = TestDir() + "app/";
  const std::string temp_ = TestDir() + "tmp/";
  eJSRouteCmd router_{app_};
  std::vector<std::string> steps_;
  std::vector<std::string> start_argv_;
  std::string description_at_start_;
  int start_result_ = 4242;
  std::chrono::steady_clock::time_point called_;
  std::atomic<std::chrono::steady_clock::duration> quit_after_{};
  std::atomic<int> quits_ = 0;
};

TEST_F(VersionUpgrade, OnlyANewerVersionHandsOverEndingHelpersAndUpdatersFirst) {
  // An equal, older, negative or absent version does not count as newer, and neither does a string
  // "10130", which is not taken as a number.
  const nlohmann::json not_newer[] = {{{"AppVersion", 10129}, {"UpdateType", 1}},
                                      {{"AppVersion", 10128}},
                                      {{"AppVersion", -5}},
                                      {{"AppName", "no version"}},
                                      {{"AppVersion", "10130"}}};
  for (const nlohmann::json& request : not_newer) Call(request);
  EXPECT_TRUE(steps_.empty()) << "nothing ended or started, and no quit on its way";
  EXPECT_TRUE(Descriptions().empty());

  Call({{"AppVersion", 10130}});
  const std::vector<std::string> files = Descriptions();
  ASSERT_EQ(files.size(), 1u);
  // All three helper programs are ended, in this order, before the updater is started with its
  // description's path.
  EXPECT_EQ(steps_, (std::vector<std::string>{"end " + std::string(kAnnotationServerName),
                                              "end " + std::string(kMarkupToolName),
                                              "end " + std::string(kUpdaterProgramName),
                                              "start " + app_ + kUpdaterRelativePath + " --parm=" + files[0]}));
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
  const std::vector<std::string> files = Descriptions();
  ASSERT_EQ(files.size(), 1u);
  const std::string path = files[0];
  EXPECT_EQ(start_argv_, (std::vector<std::string>{app_ + "update/Kestrup", "--parm=" + path}))
      << "one argument: the option and the path";
  // The file name has the same length as the template "kstXXXXXX.tmp", 13 characters.
  EXPECT_EQ(fs::path(path).filename().string().size(), std::string("kstXXXXXX.tmp").size());

  // Keys are sorted with no spaces, and the Chinese text stays raw UTF-8. AppVersion is left out,
  // while domain, killprogress and progress_name (the executable's name) are added.
  const std::string expected =
      R"({"AppName":"A","AppSize":"35","AppUrl":"https://example.test/p.zip?sig=x",)"
      R"("AppVersionCode":"1.0.2.0","UpdateContent":"修复若干问题","UpdateType":2,"UrlType":1,)"
      R"("domain":"","killprogress":null,"progress_name":"LumoraAiDev"})";
  EXPECT_EQ(description_at_start_, expected) << "written before the updater starts";
  EXPECT_EQ(testsupport::ReadFile(path), expected);
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // Only the owner may read or write the description.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The update that is not forced comes first: a quit it made would come before the forced
// update's, or moments after it.
TEST_F(VersionUpgrade, OnlyAForcedUpdateEndsTheProgramOnceTwoAndAHalfSecondsLater) {
  // UpdateType 2 still ends the three helpers and starts the updater (four steps), but it must not
  // quit, as the last check confirms.
  Call({{"AppVersion", 10130}, {"UpdateType", 2}});
  ASSERT_EQ(steps_.size(), 4u);

  // Also when the updater cannot be started.
  start_result_ = -ENOENT;
  testing::internal::CaptureStderr();
  Call({{"AppVersion", 10130}, {"UpdateType", 1}});
  // The failure is printed with the positive errno value, 2 for ENOENT.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ShellExecuteEx failed with error: 2\n");
  ASSERT_TRUE(testsupport::WaitFor([&] { return quits_ > 0; }, 20s));
  // 2400 ms leaves a small margin below the two and a half seconds.
  EXPECT_GE(quit_after_.load(), 2400ms);
  // Three more seconds with no second quit shows that the first call, which is not forced, made
  // none.
  EXPECT_FALSE(testsupport::WaitFor([&] { return quits_ > 1; }, 3s)) << "a second quit";
}

}  // namespace
