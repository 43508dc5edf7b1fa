#include "tests/updater/updater_fixture.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/misctools/misctools.h"
#include "tests/support/test_env.h"
#include "updater/updater_places.h"

namespace updatertest {

namespace fs = std::filesystem;
using testsupport::TestDir;

FakeUpdateView::FakeUpdateView() {
  // The starting pages are the offer page and the selection tab, with retry hidden.
  pages = {{"update_tb", "upactoin"}, {"update_tab", "update_sel"}};
  visible = {{"retray", false}};
}

void FakeUpdateView::SetHandlers(ClickHandler on_click, std::function<void()> on_close_request) {
  on_click_ = std::move(on_click);
  on_close_request_ = std::move(on_close_request);
}

void FakeUpdateView::Click(const std::string& button) {
  // The close button goes to the close request handler, not the click handler; an unset handler
  // ignores the click.
  if (button == "closebtn") {
    if (on_close_request_) on_close_request_();
  } else if (on_click_) {
    on_click_(button);
  }
}

// The pid suffix makes the name unique to this test process.
std::string MainProgramStandInName() { return "lumora_t" + std::to_string(getpid()); }

UpdaterPlaces MakeInstall() {
  const std::string app = TestDir() + "app/";
  fs::create_directories(app + "update");
  UpdaterPlaces places;
  places.updaterFolder = app + "update/";
  places.parent = 0;
  places.mainProgramName = MainProgramStandInName();
  places.settingsFile = UpdaterSettingsPath();
  places.tempFolder = GetTempDirectory();
  // Overwrites any earlier value so every child started later records into this test's file.
  setenv("ORVANE_STANDIN_RECORD", RecordFile().c_str(), 1);
  return places;
}

std::string InstallStandIn(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  fs::copy_file(STANDIN_PROGRAM, path, fs::copy_options::overwrite_existing);
  // owner_all replaces all permission bits with owner read, write and execute, so the copy can
  // run.
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

std::string RecordFile() { return TestDir() + "record.txt"; }

std::vector<std::string> RecordLines() { return testsupport::StandinRecordLines(RecordFile()); }

bool WaitForRecord(const std::string& line, std::chrono::milliseconds timeout) {
  return testsupport::WaitFor(
      [&] {
        // Rereads the whole record on every poll until a line matches exactly or the timeout
        // passes.
        for (const std::string& seen : RecordLines())
          if (seen == line) return true;
        return false;
      },
      timeout);
}

std::string WriteDescription(const std::string& text, const std::string& name) {
  const std::string path = testsupport::WriteFile(TestDir() + "tmp/" + name, text);
  // 0600 because the description reader refuses files that group or others can write.
  chmod(path.c_str(), 0600);
  return path;
}

nlohmann::json Description(const std::string& url, int update_type) {
  return {{"AppName", "LumoraAiDev"},
          {"AppSize", "35"},
          {"AppUrl", url},
          {"AppVersionCode", "1.0.2.0"},
          {"UpdateContent", "修复了若干问题\nFixes"},
          {"UpdateType", update_type},
          {"UrlType", 1},
          {"domain", ""},
          {"killprogress", nullptr},
          {"progress_name", MainProgramStandInName()}};
}

std::map<std::string, std::string> Snapshot(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Only regular files are kept; directories are skipped.
    if (!entry.is_regular_file()) continue;
    const std::string relative = entry.path().lexically_relative(folder).string();
    // The mode is written in decimal, so 0644 becomes the prefix "420:" before the contents.
    const auto mode = static_cast<unsigned>(entry.status().permissions());
    files[relative] = std::to_string(mode) + ":" + testsupport::ReadFile(entry.path().string());
  }
  return files;
}

}  // namespace updatertest
