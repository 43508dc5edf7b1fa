// An install killed half-way, and what the updater's next start makes of it: a child
// installs a package and is killed (SIGKILL) at points from the extraction to the end;
// after its next start the install is wholly old or wholly new with nothing of the
// updater's own left. Also the leftovers of earlier runs that the start removes.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/misctools/misctools.h"
#include "tests/common/xUnzip/zip_writer.h"
#include "tests/support/test_env.h"
#include "tests/updater/updater_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TestDir;
using testsupport::WriteFile;
using updatertest::ExitedWithZero;
using updatertest::Spawn;
using updatertest::WaitExit;

constexpr int kOldFiles = 40;
constexpr int kReplaced = 30;
constexpr int kAdded = 10;

std::string Numbered(const char* prefix, int i) { return prefix + std::to_string(100 + i); }

class InstallRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    // The updater's next start recovers before it looks for a display; without one it ends.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    std::vector<testzip::Item> items = {{"LumoraAiDev", "new program", 0100755},
                                        {"added.txt", "added", 0100644}};
    for (int i = 0; i < kReplaced; ++i)
      items.push_back({Numbered("data/f", i), "new " + std::to_string(i), 0100644});
    for (int i = 0; i < kAdded; ++i)
      items.push_back({Numbered("data/more/n", i), "added " + std::to_string(i), 0100600});
    ASSERT_TRUE(testzip::WriteZip(archive_, items));
  }

  // A fresh install of the old version with the real updater in it; its files.
  void MakeOldInstall() {
    fs::remove_all(install_);
    WriteFile(install_ + "LumoraAiDev", "old program");
    fs::permissions(install_ + "LumoraAiDev", fs::perms(0755));
    for (int i = 0; i < kOldFiles; ++i) WriteFile(install_ + Numbered("data/f", i), "old " + std::to_string(i));
    fs::create_directories(install_ + "update");
    std::error_code linked;
    fs::create_hard_link(KESTRUP_EXE, install_ + "update/Kestrup", linked);
    if (linked) fs::copy_file(KESTRUP_EXE, install_ + "update/Kestrup");
  }

  // The install's files with their modes, the updater itself and its own folders aside.
  std::map<std::string, std::string> Files() const {
    auto files = updatertest::Snapshot(install_);
    files.erase("update/Kestrup");
    std::erase_if(files, [](const auto& file) { return file.first.rfind(".Kestrup-", 0) == 0; });
    return files;
  }

  // Names of the updater's own staging, backup and journal files in the install folder.
  std::vector<std::string> OwnLeftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(install_)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(".Kestrup-", 0) == 0) names.push_back(name);
    }
    return names;
  }

  // Runs the install in a child that stops after `stop_after` renames (0: never) and is
  // killed there. The number of renames a whole install makes, when it ran to its end.
  long RunChild(long stop_after) {
    const std::string count_file = TestDir() + "renames.txt";
    fs::remove(count_file);
    const pid_t child = Spawn({INSTALL_CHILD, archive_, install_, std::to_string(stop_after), count_file});
    EXPECT_GT(child, 0);
    if (stop_after == 0) {
      EXPECT_TRUE(ExitedWithZero(WaitExit(child, 60s)));
      long renames = 0;
      std::ifstream(count_file) >> renames;
      return renames;
    }
    EXPECT_TRUE(WaitStopped(child, 60s)) << "the child never reached rename " << stop_after;
    kill(child, SIGKILL);
    EXPECT_TRUE(updatertest::KilledBySigkill(WaitExit(child, 20s)));
    return 0;
  }

  // The next start of the updater from the install.
  void StartUpdater() {
    const std::string description = updatertest::WriteDescription("{}");
    EXPECT_TRUE(ExitedWithZero(WaitExit(Spawn({install_ + "update/Kestrup", "--parm=" + description}), 60s)));
  }

  static bool WaitStopped(pid_t pid, std::chrono::milliseconds timeout) {
    return testsupport::WaitFor(
        [&] {
          int status = 0;
          return waitpid(pid, &status, WNOHANG | WUNTRACED) == pid && WIFSTOPPED(status);
        },
        timeout);
  }

  const std::string archive_ = TestDir() + "package.zip";
  const std::string install_ = TestDir() + "app/";
};

TEST_F(InstallRecovery, AKilledInstallIsWhollyOldOrWhollyNewAfterTheNextStart) {
  MakeOldInstall();
  const auto old_files = Files();
  const long renames = RunChild(0);
  const auto new_files = Files();
  ASSERT_NE(old_files, new_files);
  ASSERT_EQ(new_files.at("data/f100"), std::to_string(0100644 & 07777) + ":new 0");
  ASSERT_TRUE(OwnLeftovers().empty());
  // Renames: one per extracted file, the journal, two per replaced and one per added file,
  // the journal marked done.
  const long extracted = 2 + kReplaced + kAdded;
  ASSERT_EQ(renames, extracted + 1 + 2 * (kReplaced + 1) + (kAdded + 1) + 1);

  const struct {
    const char* when;
    long stop_after;
  } points[] = {
      {"first entry extracted", 1},
      {"half the entries extracted", extracted / 2},
      {"journal written", extracted + 1},
      {"first old file moved aside", extracted + 2},
      {"half the files moved", extracted + 1 + kReplaced},
      {"last old file moved aside", extracted + 1 + 2 * kReplaced + 1},
      {"last new file in place", renames - 1},
      {"journal marked done", renames},
  };
  for (const auto& point : points) {
    SCOPED_TRACE(point.when);
    MakeOldInstall();
    RunChild(point.stop_after);
    const auto killed = Files();
    const bool journal = fs::exists(install_ + ".Kestrup-journal");
    EXPECT_TRUE(killed == old_files || killed == new_files || journal)
        << "a mixed install needs the journal that undoes it";
    EXPECT_EQ(journal, point.stop_after > extracted) << "the journal exists from its writing to the end";

    StartUpdater();
    const bool committed = point.stop_after == renames;
    EXPECT_EQ(Files(), committed ? new_files : old_files);
    EXPECT_EQ(OwnLeftovers(), std::vector<std::string>{});
  }
}

TEST_F(InstallRecovery, StartRemovesLeftoversOfEarlierRuns) {
  MakeOldInstall();
  const auto old_files = Files();
  const std::string temp = GetTempDirectory();
  for (const char* name : {"zipAb12Cd.tmp", "zipAb12Cd.tmp.tmp~", "zipZz99Yy.tmp.tmp~"})
    WriteFile(temp + name, std::string(100000, 'z'));
  // Not partial downloads: an installer kept for its start, the main program's
  // description, a file of another name.
  const std::vector<std::string> kept = {"zipQw34Er.tmp.exe", "kstAb12Cd.tmp", "zip-notes.txt"};
  for (const std::string& name : kept) WriteFile(temp + name, "keep");
  // Staging and backup folders without a journal, and a journal never put in place.
  WriteFile(install_ + ".Kestrup-unpack-Ab12Cd/data/f100", "staged");
  WriteFile(install_ + ".Kestrup-backup-Ab12Cd/data/f100", "old 0");
  WriteFile(install_ + ".Kestrup-journal.tmp", "{");

  StartUpdater();
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(temp)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("zip", 0) == 0 || name.rfind("kst", 0) == 0) left.push_back(name);
  }
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  EXPECT_EQ(OwnLeftovers(), std::vector<std::string>{});
  EXPECT_EQ(Files(), old_files);
}

}  // namespace
