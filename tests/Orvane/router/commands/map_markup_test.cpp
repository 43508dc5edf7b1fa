// "openMapRouteProcess" through the command table with the stand-in tool in "kivard/dravik"
// of the router's program folder and a finder the test controls: the exit code becomes
// the answer, one run at a time, the host window held only while a found window is open.

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Orvane/router/commands/markup_tool.h"
#include "tests/Orvane/router/commands/local_data_fixture.h"

namespace localdata {
namespace {

namespace fs = std::filesystem;

// Reports the window the test chose for any process and title; 0 means none.
class ChosenWindowFinder : public ToolWindowFinder {
 public:
  explicit ChosenWindowFinder(std::shared_ptr<std::atomic<std::uint32_t>> window) : window_(std::move(window)) {}
  std::uint32_t Find(pid_t, const std::string&) override { return *window_; }

 private:
  std::shared_ptr<std::atomic<std::uint32_t>> window_;
};

class MapMarkup : public LocalDataTest {
 protected:
  void SetUp() override {
    LocalDataTest::SetUp();
    ASSERT_TRUE(control_thread_.Start());
    fs::create_directories(TestDir() + "kivard");
    // Through the launcher the tool runs under its own name, so tests that end "dravik"
    // processes by name cannot end it.
    fs::create_symlink(STANDIN_DRAVIK_LAUNCH, TestDir() + "kivard/dravik");
    router_->context().SetToolWindowFinderFactory([window = window_](const std::string&) {
      return std::make_unique<ChosenWindowFinder>(window);
    });
  }

  void TearDown() override {
    for (const std::string& folder : folders_) Finish(folder, 0);  // tools of a failed test end too
    control_thread_.Stop();
    LocalDataTest::TearDown();
  }

  // A fresh output folder whose name holds blanks and quotes.
  std::string NewFolder() {
    const std::string folder = TestDir() + "out dir \"quoted\" 'too' " + std::to_string(folders_.size());
    fs::create_directories(folder);
    folders_.push_back(folder);
    return folder;
  }

  // The arguments the tool got, once it has started.
  std::optional<std::vector<std::string>> ToolArguments(const std::string& folder) {
    if (!testsupport::WaitFor([&] { return fs::exists(folder + "/arguments"); }, 30s)) return std::nullopt;
    std::vector<std::string> arguments;
    const std::string text = ReadFile(folder + "/arguments");
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\0', start);
      arguments.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return arguments;
  }

  static void Finish(const std::string& folder, int exit_code) {
    WriteFile(folder + "/exit-code", std::to_string(exit_code));
  }

  std::shared_ptr<std::atomic<std::uint32_t>> window_ = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::vector<std::string> folders_;
  ui::FrameworkThread control_thread_{"kThreadControl", ui::kThreadControl};
};

TEST_F(MapMarkup, ExitCodeIsTheAnswerAndTheFoundWindowHoldsOursMeanwhile) {
  *window_ = 77;
  const struct {
    int exit_code;
    const char* answer;
  } runs[] = {{0, R"({"isChange":false})"}, {3, R"({"isChange":true})"}};
  std::vector<std::string> changes;
  for (const auto& run : runs) {
    SCOPED_TRACE(run.exit_code);
    const std::string folder = NewFolder();
    const std::string id = Send("openMapRouteProcess", {{"path", folder + "/./sub/.."}});

    // One argument, the folder resolved, blanks and quotes kept.
    EXPECT_EQ(ToolArguments(folder), std::vector<std::string>{"--output-dir=" + folder + "/"});
    changes.push_back("begin 77");
    EXPECT_TRUE(ui_.PumpUntil([&] { return page_.host_window_changes() == changes; }, 30s));

    Finish(folder, run.exit_code);
    EXPECT_EQ(AnswerTo(id, 30s), run.answer);
    changes.push_back("end");
    EXPECT_TRUE(ui_.PumpUntil([&] { return page_.host_window_changes() == changes; }, 30s));
  }
}

TEST_F(MapMarkup, OneRunAtATimeAndAWindowNeverFoundNeverHoldsOurs) {
  const std::string first_folder = NewFolder();
  const std::string first = Send("openMapRouteProcess", {{"path", first_folder}});
  ASSERT_TRUE(ToolArguments(first_folder));

  const std::string second_folder = NewFolder();
  const std::string second = Send("openMapRouteProcess", {{"path", second_folder}});
  Finish(first_folder, 5);
  EXPECT_EQ(AnswerTo(first, 30s), R"({"isChange":true})");
  EXPECT_TRUE(AnswersTo(second).empty());
  EXPECT_FALSE(fs::exists(second_folder + "/arguments"));

  // Once answered, the next run is accepted.
  const std::string third_folder = NewFolder();
  const std::string third = Send("openMapRouteProcess", {{"path", third_folder}});
  ASSERT_TRUE(ToolArguments(third_folder));
  Finish(third_folder, 0);
  EXPECT_EQ(AnswerTo(third, 30s), R"({"isChange":false})");
  EXPECT_TRUE(ui_.PumpUntil([&] { return page_.host_window_changes().size() == 2; }, 30s));
  EXPECT_EQ(page_.host_window_changes(), (std::vector<std::string>{"end", "end"}));
  EXPECT_TRUE(AnswersTo(second).empty());
}

TEST_F(MapMarkup, MissingToolAnswersNoChangeAtOnce) {
  *window_ = 77;
  fs::remove(TestDir() + "kivard/dravik");
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(Call("openMapRouteProcess", {{"path", NewFolder()}}), R"({"isChange":false})");
  }
  EXPECT_TRUE(page_.host_window_changes().empty());
}

TEST_F(MapMarkup, AContextWithoutServicesStartsNoTool) {
  router_->context().SetServices(CommandServices{});
  const std::string folder = NewFolder();
  EXPECT_EQ(Call("openMapRouteProcess", {{"path", folder}}), R"({"isChange":false})");
  EXPECT_FALSE(fs::exists(folder + "/arguments"));
}

}  // namespace
}  // namespace localdata
