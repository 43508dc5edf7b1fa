// The update dialog's whole road without a display: description, download from the local
// HTTP server, installation over an install folder of the test's own, launch, skip and
// close, seen through a recording view.

#include "updater/MainWindow.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>

#include "common/install/package_install.h"
#include "common/misctools/misctools.h"
#include "common/settings/ini_file.h"
#include "platform/proc_scan.h"
#include "tests/common/xUnzip/zip_writer.h"
#include "tests/support/http/test_http_server.h"
#include "tests/support/test_env.h"
#include "tests/support/ui_thread.h"
#include "tests/updater/updater_fixture.h"
#include "updater/language_text.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TestDir;
using testsupport::WriteFile;
using updatertest::Description;
using updatertest::FakeUpdateView;

// Bytes of a zip archive holding the items.
std::string ZipBytes(const std::vector<testzip::Item>& items) {
  // The archive is written to a file in the test folder, read back as bytes, and then removed so
  // no package.zip lingers.
  const std::string path = TestDir() + "package.zip";
  EXPECT_TRUE(testzip::WriteZip(path, items));
  std::string bytes = testsupport::ReadFile(path);
  fs::remove(path);
  return bytes;
}

// The archive with the stored content of its entry `data` changed, so its CRC fails.
std::string Damage(std::string zip, const std::string& data) {
  // The data must appear verbatim in the archive, which holds only when the entry's content is
  // stored as it is.
  const std::size_t at = zip.find(data);
  EXPECT_NE(at, std::string::npos);
  // XOR-ing one byte changes the content but keeps the archive's length and layout, so only the
  // entry's CRC check fails.
  zip[at] = static_cast<char>(zip[at] ^ 0x55);
  return zip;
}

// Each test gets a UI thread to pump, a scripted local HTTP server, an install folder of its own
// and a recording view. closed_ counts calls of the close callback.
class UpdateDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    // The install starts with an old program and an old updater, so each test can tell whether the
    // package replaced them.
    places_ = updatertest::MakeInstall();
    install_ = TestDir() + "app/";
    WriteFile(install_ + places_.mainProgramName, "old program");
    WriteFile(install_ + "update/Kestrup", "old updater");
  }

  void TearDown() override {
    // The window goes first, so its own teardown runs before leftover processes named like the
    // main program are killed.
    window_.reset();
    KillProcessesByName(places_.mainProgramName);
  }

  void Open(const std::string& text, const std::string& language = "zh_CN") {
    // Opening again replaces and destroys any earlier window. This is why the loops reset view_
    // and closed_ before each Open.
    window_ = std::make_unique<MainWindow>(updatertest::WriteDescription(text), places_,
                                           LoadUpdaterLanguage(UpdaterResources(), language), view_,
                                           [this] { ++closed_; });
    window_->InitWindow();
  }

  // Waits until the dialog has finished closing.
  bool Closed() { return ui_.PumpUntil([&] { return closed_ == 1 && view_.destroyed; }); }

  // Downloads left in the temporary folder.
  std::vector<std::string> Downloads() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(places_.tempFolder)) {
      const std::string name = entry.path().filename().string();
      // Only names that start with "zip" count; rfind at position 0 is a prefix test.
      if (name.rfind("zip", 0) == 0) names.push_back(name);
    }
    return names;
  }

  testsupport::UiThread ui_;
  testhttp::Server server_;
  UpdaterPlaces places_;
  std::string install_;
  FakeUpdateView view_;
  // window_ is declared after view_, server_ and ui_, so it is destroyed before any of them.
  std::unique_ptr<MainWindow> window_;
  int closed_ = 0;
};

TEST_F(UpdateDialog, OffersTheVersionAndStaysOnTopForFiveSeconds) {
  Open(Description(server_.Url("/p.zip")).dump());
  EXPECT_EQ(view_.pages["update_tb"], "upactoin");
  EXPECT_EQ(view_.pages["update_tab"], "update_sel");
  EXPECT_EQ(view_.texts["newver"], "最新版本:1.0.2.0");
  EXPECT_EQ(view_.texts["versize"], "新版本大小:35M");
  EXPECT_EQ(view_.texts["update_memo"], "修复了若干问题\nFixes");
  EXPECT_EQ(view_.title, "UpDate");
  // Topmost is set once on opening and then cleared once; the 20-second wait leaves slack over the
  // five seconds.
  EXPECT_EQ(view_.topmost_changes, std::vector<bool>{true});
  EXPECT_TRUE(ui_.PumpUntil([&] { return view_.topmost_changes.size() == 2; }, 20s));
  EXPECT_EQ(view_.topmost_changes, (std::vector<bool>{true, false}));
}

TEST_F(UpdateDialog, EmptyUrlSaysTheProgramIsCurrentAndCloseStartsNothing) {
  Open(Description("").dump());
  // With an empty URL the toolbar page says the program is current.
  EXPECT_EQ(view_.pages["update_tb"], "uprealdy");
  view_.Click("close_now");
  EXPECT_TRUE(view_.content_hidden);
  // The close hides the content at once but runs the callback only on a later pump.
  EXPECT_EQ(closed_, 0) << "the dialog closes a moment later";
  ASSERT_TRUE(Closed());
  // Nothing was launched and nothing was requested.
  EXPECT_TRUE(updatertest::RecordLines().empty());
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(UpdateDialog, DescriptionThatStopsEarlyLeavesOnlyTheTitleAndTheCloseButton) {
  nlohmann::json string_type = Description(server_.Url("/p.zip"));
  // Each case stops reading the description early: UpdateType as a string, a numeric domain, text
  // that is not JSON, and JSON cut after 20 characters.
  string_type["UpdateType"] = "2";
  nlohmann::json bad_domain = Description(server_.Url("/p.zip"));
  bad_domain["domain"] = 1;
  const struct {
    std::string text;
    std::string page;
  } cases[] = {
      {string_type.dump(), "upactoin"},
      {bad_domain.dump(), "upactoin"},
      {"not json", "upactoin"},
      {Description("").dump().substr(0, 20), "upactoin"},
  };
  // The settings folder exists here, so a skip that wrote checkver would leave a settings file for
  // the last check to see.
  fs::create_directories(TestDir() + "config/torlane_vxm");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each round starts with a fresh view and a zero close count, because Closed() waits for
    // exactly one close.
    view_ = FakeUpdateView();
    closed_ = 0;
    Open(c.text);
    EXPECT_EQ(view_.title, "UpDate");
    EXPECT_EQ(view_.pages["update_tb"], c.page);
    EXPECT_TRUE(view_.texts.empty());
    for (const char* button : {"updatenow", "skipupdate", "retray", "launch", "close_now"}) view_.Click(button);
    // Any work queued by the clicks runs first, so the checks below see their effects, if any.
    ASSERT_TRUE(ui_.RunUntilIdle());
    EXPECT_FALSE(view_.content_hidden) << "a close hides the content at once";
    EXPECT_EQ(closed_, 0);
    EXPECT_EQ(view_.pages["update_tab"], "update_sel");
    // Only the title bar's close button still works.
    view_.Click("closebtn");
    ASSERT_TRUE(Closed());
  }
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_FALSE(fs::exists(UpdaterSettingsPath()));
  EXPECT_TRUE(updatertest::RecordLines().empty());
}

TEST_F(UpdateDialog, UpdateTypeDecidesWhatUpdatingEnds) {
  // Every download fails with 404, so each round ends on the retry button.
  server_.Script("/p.zip", testhttp::Status(404));
  nlohmann::json absent = Description(server_.Url("/p.zip"));
  absent.erase("UpdateType");
  nlohmann::json null_type = Description(server_.Url("/p.zip"));
  null_type["UpdateType"] = nullptr;
  const struct {
    std::string text;
    bool cleans;
  } cases[] = {
      {absent.dump(), true},
      {null_type.dump(), true},
      {Description(server_.Url("/p.zip"), 2).dump(), true},
      {Description(server_.Url("/p.zip"), 3).dump(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    view_ = FakeUpdateView();
    // A cache file is seeded under cef_temp in every round, so removing it can be observed.
    WriteFile(places_.updaterFolder + "cef_temp/cache/data", "x");
    // The old program runs from a subfolder of the install and is still found by its name.
    const pid_t old_program = updatertest::Spawn({updatertest::InstallStandIn(install_ + "bin/" + places_.mainProgramName)});
    ASSERT_TRUE(updatertest::WaitForRecord(places_.mainProgramName + " start"));
    // Clearing the record means the next round waits for its own start line.
    fs::remove(updatertest::RecordFile());
    Open(c.text);
    // skipupdate is never given a visibility for any of these types.
    EXPECT_EQ(view_.visible.count("skipupdate"), 0u);
    EXPECT_TRUE(fs::exists(places_.updaterFolder + "cef_temp"));
    view_.Click("updatenow");
    EXPECT_TRUE(updatertest::KilledBySigkill(updatertest::WaitExit(old_program, 10s)));
    // Types 2 and 3 differ only in this: an absent, null or 2 type removes cef_temp on update,
    // while 3 leaves it.
    EXPECT_EQ(fs::exists(places_.updaterFolder + "cef_temp"), !c.cleans);
    ASSERT_TRUE(ui_.PumpUntil([&] { return view_.visible["retray"]; }));
  }
}

TEST_F(UpdateDialog, ForcedUpdateEndsTheOldProgramsWhenTheDialogOpens) {
  // The names include this process's id, so searching by name cannot match processes from other
  // runs.
  const std::string helper_name = "helper_t" + std::to_string(getpid());
  const std::string other_name = "other_t" + std::to_string(getpid());
  const pid_t parent = updatertest::Spawn({updatertest::InstallStandIn(install_ + "a/" + places_.mainProgramName)});
  const pid_t second = updatertest::Spawn({updatertest::InstallStandIn(install_ + "b/" + places_.mainProgramName)});
  const pid_t helper = updatertest::Spawn({updatertest::InstallStandIn(install_ + helper_name)});
  const pid_t other = updatertest::Spawn({updatertest::InstallStandIn(install_ + other_name)});
  for (const std::string& name : {places_.mainProgramName, helper_name, other_name})
    ASSERT_TRUE(testsupport::WaitFor([&] { return !platform::FindProcessesByName(name).empty(); }));
  WriteFile(TestDir() + "outside/kept.txt", "not below cef_temp");
  fs::create_directories(places_.updaterFolder + "cef_temp");
  // A link inside cef_temp points outside it. Removing cef_temp must delete the link without
  // following it.
  fs::create_directory_symlink(TestDir() + "outside", places_.updaterFolder + "cef_temp/link");

  places_.parent = parent;
  nlohmann::json description = Description(server_.Url("/p.zip"), 1);
  description["progress_name"] = helper_name;
  Open(description.dump());
  EXPECT_FALSE(view_.visible["skipupdate"]);
  for (pid_t ended : {parent, second, helper})
    EXPECT_TRUE(updatertest::KilledBySigkill(updatertest::WaitExit(ended, 10s)));
  EXPECT_FALSE(fs::exists(places_.updaterFolder + "cef_temp"));
  EXPECT_TRUE(fs::exists(TestDir() + "outside/kept.txt"));
  // WaitExit returning false after one second means the process is still running.
  EXPECT_FALSE(updatertest::WaitExit(other, 1s)) << "a process of another name keeps running";

  // A parent that is not the main program is left alone.
  window_.reset();
  view_ = FakeUpdateView();
  // The same forced description with a parent of another name does not end that parent.
  places_.parent = other;
  Open(description.dump());
  EXPECT_FALSE(updatertest::WaitExit(other, 1s));
  // This process is left running by the dialog, so the test ends it itself.
  kill(other, SIGKILL);
  updatertest::WaitExit(other, 10s);
}

TEST_F(UpdateDialog, DownloadFailureShowsItsCodeInRedAndRetryDownloadsAgain) {
  const std::string package =
      ZipBytes({{places_.mainProgramName, "new program", 0100755}, {"update/Kestrup", "new updater", 0100755}});
  // The first request gets 404 with a body and the second gets the package, so retrying completes
  // the update.
  server_.Script("/p.zip", std::vector<testhttp::Answer>{testhttp::Status(404, "<html>not here</html>"),
                                                          testhttp::Ok(package)});
  Open(Description(server_.Url("/p.zip")).dump());
  view_.Click("updatenow");
  EXPECT_EQ(view_.pages["update_tab"], "update_detail");
  // The click switches to the detail page with a black label before any result arrives.
  EXPECT_EQ(view_.colours["lab_detail"], "black");
  ASSERT_TRUE(ui_.PumpUntil([&] { return view_.visible["retray"]; }));
  // The 404 answer is shown as failure code 23.
  EXPECT_EQ(view_.texts["lab_detail"], "下载失败(23)");
  EXPECT_EQ(view_.colours["lab_detail"], "red");
  EXPECT_TRUE(Downloads().empty()) << "a failed download leaves no file behind";

  view_.Click("retray");
  // Retrying hides the retry button and turns the label black again before the second request.
  EXPECT_FALSE(view_.visible["retray"]);
  EXPECT_EQ(view_.colours["lab_detail"], "black");
  ASSERT_TRUE(ui_.PumpUntil([&] { return view_.pages["update_tab"] == "update_fin"; }));
  EXPECT_EQ(view_.progress["fileprogress"], 100);
  EXPECT_EQ(testsupport::ReadFile(install_ + places_.mainProgramName), "new program");
  EXPECT_EQ(testsupport::ReadFile(install_ + "update/Kestrup"), "new updater");
  EXPECT_TRUE(Downloads().empty()) << "the package is removed once installed";
  // Exactly two requests are made: the failed one and the retry.
  EXPECT_EQ(server_.Requests("/p.zip").size(), 2u);
}

TEST_F(UpdateDialog, UnreachableServerShowsTheTransferError) {
  // A port that is bound but does not listen refuses connections.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0);
  // getsockname reads back the port the kernel chose.
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
  Open(Description("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/p.zip").dump());
  view_.Click("updatenow");
  ASSERT_TRUE(ui_.PumpUntil([&] { return view_.visible["retray"]; }, 30s));
  // A refused connection is shown as failure code 7.
  EXPECT_EQ(view_.texts["lab_detail"], "下载失败(7)");
  // The socket is closed only now, keeping the port reserved for the whole attempt.
  close(fd);
}

TEST_F(UpdateDialog, ProgressIsShownWhileTheDownloadRuns) {
  const std::string package = ZipBytes({{"data/big.bin", std::string(600000, 'd'), 0100644, 0, true}});
  // The 600000 bytes trickle over three seconds, so a progress value between 0 and 100 can be
  // caught.
  server_.Script("/p.zip", testhttp::Trickle(package, 3s));
  Open(Description(server_.Url("/p.zip")).dump(), "en_US");
  view_.Click("updatenow");
  double shown = 0;
  ASSERT_TRUE(ui_.PumpUntil(
      [&] {
        // count() is used so that reading progress does not insert a zero entry before one is
        // reported.
        shown = view_.progress.count("fileprogress") ? view_.progress["fileprogress"] : 0;
        return shown > 0 && shown < 100;
      },
      30s));
  EXPECT_EQ(view_.texts["lab_detail"],
            FormatLanguageText("The new version is downloading (% 3.0f%%), please wait", shown));
  ASSERT_TRUE(ui_.PumpUntil([&] { return view_.pages["update_tab"] == "update_fin"; }, 30s))
      << view_.texts["lab_detail"] << " " << view_.progress["fileprogress"];
  EXPECT_EQ(testsupport::ReadFile(install_ + "data/big.bin"), std::string(600000, 'd'));
}

TEST_F(UpdateDialog, OtherPackageTypesAreDownloadedButNotInstalled) {
  server_.Script("/p.zip", testhttp::Ok(ZipBytes({{places_.mainProgramName, "new program", 0100755}})));
  nlohmann::json description = Description(server_.Url("/p.zip"));
  // With UpdateFileType "ZIP" the package is fetched to 100% but never unpacked.
  description["UpdateFileType"] = "ZIP";
  Open(description.dump());
  const auto before = updatertest::Snapshot(install_);
  view_.Click("updatenow");
  // The download's end removes the file it went into.
  ASSERT_TRUE(ui_.PumpUntil([&] { return view_.progress["fileprogress"] == 100 && Downloads().empty(); }));
  EXPECT_EQ(view_.pages["update_tab"], "update_detail");
  EXPECT_EQ(updatertest::Snapshot(install_), before);
  EXPECT_TRUE(Downloads().empty());
}

TEST_F(UpdateDialog, PackageThatCannotBeInstalledLeavesTheInstallAsItWas) {
  const std::string good = "a file that would replace an old one";
  const struct {
    const char* what;
    std::string package;
  } packages[] = {
      {"damaged entry", Damage(ZipBytes({{places_.mainProgramName, "new program", 0100755, 0, true},
                                         {"update/Kestrup", "new updater with a broken CRC", 0100755, 0, true}}),
                               "new updater with a broken CRC")},
      {"entry leaving the folder", ZipBytes({{"update/Kestrup", good}, {"../../outside.txt", "escaped"}})},
      {"absolute entry", ZipBytes({{"update/Kestrup", good}, {TestDir() + "absolute.txt", "escaped"}})},
      {"folder in place of a file", ZipBytes({{"update/Kestrup/inner", good}})},
      {"not a zip", "plain text"},
  };
  const struct {
    const char* language;
    const char* failure;
  } languages[] = {{"zh_CN", "文件解压失败"}, {"zh_TW", ""}};
  // One snapshot is taken before both loops; every failed install must leave the install identical
  // to it.
  const auto before = updatertest::Snapshot(install_);
  for (const auto& language : languages) {
    for (const auto& package : packages) {
      SCOPED_TRACE(std::string(language.language) + ": " + package.what);
      server_.Script("/p.zip", testhttp::Ok(package.package));
      view_ = FakeUpdateView();
      Open(Description(server_.Url("/p.zip")).dump(), language.language);
      view_.Click("updatenow");
      ASSERT_TRUE(ui_.PumpUntil([&] { return view_.colours["lab_detail"] == "red"; }));
      EXPECT_EQ(view_.texts["lab_detail"], language.failure);
      EXPECT_EQ(view_.pages["update_tab"], "update_detail");
      // A failed install offers no retry, unlike a failed download.
      EXPECT_FALSE(view_.visible["retray"]);
      EXPECT_EQ(updatertest::Snapshot(install_), before);
      EXPECT_FALSE(fs::exists(TestDir() + "outside.txt"));
      EXPECT_FALSE(fs::exists(TestDir() + "absolute.txt"));
      for (const auto& entry : fs::directory_iterator(install_))
        EXPECT_NE(entry.path().filename().string().rfind(".Kestrup-unpack-", 0), 0u) << "staging left behind";
    }
  }
}

TEST_F(UpdateDialog, FolderThatIsNotWritableLeavesTheInstallUntouched) {
  WriteFile(install_ + "resources/old.txt", "old text");
  const auto before = updatertest::Snapshot(install_);
  server_.Script("/p.zip", testhttp::Ok(ZipBytes({{places_.mainProgramName, "new program", 0100755},
                                                  {"resources/old.txt", "new text", 0100644},
                                                  {"resources/new.txt", "added", 0100644}})));
  Open(Description(server_.Url("/p.zip")).dump());
  // Only resources is read-only, yet the main program, which lies outside it, must not be replaced
  // either.
  fs::permissions(install_ + "resources", fs::perms(0555));
  {
    // The click and the failure happen inside this scope, and the folder is made writable again
    // only after it ends.
    testsupport::ObeyFilePermissions as_a_user;
    view_.Click("updatenow");
    ASSERT_TRUE(ui_.PumpUntil([&] { return view_.colours["lab_detail"] == "red"; }));
  }
  // Write access is restored before the checks so the snapshot can read the folder and the test
  // folder can be removed later.
  fs::permissions(install_ + "resources", fs::perms(0755));
  EXPECT_EQ(view_.texts["lab_detail"], "文件解压失败");
  EXPECT_EQ(view_.pages["update_tab"], "update_detail");
  EXPECT_EQ(updatertest::Snapshot(install_), before);
  for (const auto& entry : fs::directory_iterator(install_))
    EXPECT_NE(entry.path().filename().string().rfind(".Kestrup-", 0), 0u) << entry.path();
}

// A link in the install where the package puts an entry, or on the way to one, is never
// written through nor replaced: the install fails before it changes anything.
TEST_F(UpdateDialog, ALinkInTheInstallFailsTheInstallAndNothingOutsideChanges) {
  const std::string outside = TestDir() + "outside/";
  WriteFile(outside + "old.txt", "outside text");
  WriteFile(outside + "notes.txt", "outside notes");
  const struct {
    const char* what;
    const char* link;  // in the install
    std::string target;
    std::string package;
  } cases[] = {
      {"a folder link on the way", "resources", outside,
       ZipBytes({{places_.mainProgramName, "new program", 0100755}, {"resources/old.txt", "new text", 0100644}})},
      {"a file link in the place", "notes.txt", outside + "notes.txt",
       ZipBytes({{places_.mainProgramName, "new program", 0100755}, {"notes.txt", "new notes", 0100644}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The link is created before the snapshots, so it is part of the state that must survive.
    fs::create_symlink(c.target, install_ + c.link);
    const auto before = updatertest::Snapshot(install_);
    const auto outside_before = updatertest::Snapshot(outside);
    server_.Script("/p.zip", testhttp::Ok(c.package));
    view_ = FakeUpdateView();
    Open(Description(server_.Url("/p.zip")).dump());
    view_.Click("updatenow");
    ASSERT_TRUE(ui_.PumpUntil([&] { return view_.colours["lab_detail"] == "red"; }));
    EXPECT_EQ(view_.texts["lab_detail"], "文件解压失败");
    EXPECT_EQ(updatertest::Snapshot(install_), before);
    EXPECT_EQ(updatertest::Snapshot(outside), outside_before);
    // The link still points to its original target and was not replaced by a file.
    EXPECT_EQ(fs::read_symlink(install_ + c.link), c.target);
    for (const auto& entry : fs::directory_iterator(install_))
      EXPECT_NE(entry.path().filename().string().rfind(".Kestrup-", 0), 0u) << entry.path();
    // The link is removed so the next case starts without it.
    fs::remove(install_ + c.link);
  }
}

TEST_F(UpdateDialog, UnreadableJournalStopsTheInstallAndStaysWithItsBackup) {
  // The journal is cut off in the middle of its JSON, and a backup folder with an older program
  // sits beside it.
  WriteFile(install_ + ".Kestrup-journal", "{\"state\":");
  WriteFile(install_ + ".Kestrup-backup-Ab12Cd/" + places_.mainProgramName, "older program");
  // Every path is collected so that a removed or added file or folder, such as the backup, is
  // caught.
  const auto names = [&] {
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(install_)) found.insert(entry.path().string());
    return found;
  };
  const auto before = updatertest::Snapshot(install_);
  const auto names_before = names();
  server_.Script("/p.zip", testhttp::Ok(ZipBytes({{places_.mainProgramName, "new program", 0100755}})));
  Open(Description(server_.Url("/p.zip")).dump());
  view_.Click("updatenow");
  ASSERT_TRUE(ui_.PumpUntil([&] { return view_.colours["lab_detail"] == "red"; }));
  EXPECT_EQ(view_.texts["lab_detail"], "文件解压失败");
  EXPECT_EQ(updatertest::Snapshot(install_), before);
  EXPECT_EQ(names(), names_before);
  // Nor does a later start take them away.
  EXPECT_FALSE(RecoverInterruptedInstall(install_).complete());
  EXPECT_EQ(updatertest::Snapshot(install_), before);
  EXPECT_EQ(names(), names_before);
}

TEST_F(UpdateDialog, EntriesWithoutUnixModesKeepTheModesOfTheFilesTheyReplace) {
  // A package made on a system without Unix modes.
  const std::string package = ZipBytes({{places_.mainProgramName, "new program"},
                                        {"update/Kestrup", "new updater"},
                                        {"notes.txt", "new notes"},
                                        {"added.txt", "added"}});
  fs::permissions(install_ + places_.mainProgramName, fs::perms(0755));
  fs::permissions(install_ + "update/Kestrup", fs::perms(0750));
  fs::permissions(WriteFile(install_ + "notes.txt", "old notes"), fs::perms(0640));
  server_.Script("/p.zip", testhttp::Ok(package));
  Open(Description(server_.Url("/p.zip")).dump());
  view_.Click("updatenow");
  ASSERT_TRUE(ui_.PumpUntil([&] { return view_.pages["update_tab"] == "update_fin"; }));
  // umask has no getter, so it is set and then restored to read its value.
  const mode_t mask = umask(0);
  umask(mask);
  const struct {
    std::string file;
    std::string content;
    unsigned mode;
  } expected[] = {
      {places_.mainProgramName, "new program", 0755},
      {"update/Kestrup", "new updater", 0750},
      {"notes.txt", "new notes", 0640},
      {"added.txt", "added", 0666 & ~mask},  // a new file without a mode: as before
  };
  for (const auto& file : expected) {
    SCOPED_TRACE(file.file);
    EXPECT_EQ(testsupport::ReadFile(install_ + file.file), file.content);
    EXPECT_EQ(static_cast<unsigned>(fs::status(install_ + file.file).permissions()), file.mode);
  }
}

TEST_F(UpdateDialog, ClosingDuringTheDownloadLeavesNoPartialFile) {
  const std::string package = ZipBytes({{"data/big.bin", std::string(600000, 'd'), 0100644, 0, true}});
  // The four-second trickle keeps the download running long enough to close in the middle of it.
  server_.Script("/p.zip", testhttp::Trickle(package, 4s));
  Open(Description(server_.Url("/p.zip")).dump());
  const auto before = updatertest::Snapshot(install_);
  view_.Click("updatenow");
  // Progress means the part file is being written.
  ASSERT_TRUE(ui_.PumpUntil([&] { return view_.progress["fileprogress"] > 0; }, 30s));
  // The part file counts as a download while it is being written.
  ASSERT_FALSE(Downloads().empty());
  view_.Click("closebtn");
  ASSERT_TRUE(Closed());
  EXPECT_EQ(Downloads(), std::vector<std::string>{});
  window_.reset();
  // Destroying the window must not bring back or leave a partial file either.
  EXPECT_EQ(Downloads(), std::vector<std::string>{});
  // The download that was cut off must not be installed after the close.
  EXPECT_EQ(updatertest::Snapshot(install_), before) << "nothing is installed after the dialog closed";
}

TEST_F(UpdateDialog, InstallerPackageIsKeptExecutableAndLaunchStartsIt) {
  server_.Script("/setup", testhttp::Ok(testsupport::ReadFile(STANDIN_PROGRAM)));
  nlohmann::json description = Description(server_.Url("/setup"));
  description["UpdateFileType"] = "exe";
  Open(description.dump());
  view_.Click("updatenow");
  ASSERT_TRUE(ui_.PumpUntil([&] { return view_.pages["update_tab"] == "update_fin"; }));
  const std::string installer = window_->installerPath();
  // The installer is kept under a name ending in ".tmp.exe".
  ASSERT_EQ(installer.substr(installer.size() - 8), ".tmp.exe");
  struct stat info {};
  ASSERT_EQ(stat(installer.c_str(), &info), 0);
  EXPECT_NE(info.st_mode & S_IXUSR, 0u);

  view_.Click("launch");
  EXPECT_TRUE(updatertest::WaitForRecord(fs::path(installer).filename().string() + " start"));
  ASSERT_TRUE(Closed());
  // The installer keeps running after the dialog closes, so it is ended by its file name.
  KillProcessesByName(fs::path(installer).filename().string());
}

TEST_F(UpdateDialog, SkipWritesCheckverOnlyIntoAnExistingSettingsFolder) {
  updatertest::InstallStandIn(install_ + places_.mainProgramName);
  for (const bool folder_exists : {false, true}) {
    SCOPED_TRACE(folder_exists);
    // In the first round the settings folder is absent; in the second round it exists.
    if (folder_exists) fs::create_directories(TestDir() + "config/torlane_vxm");
    view_ = FakeUpdateView();
    closed_ = 0;
    fs::remove(updatertest::RecordFile());
    Open(Description(server_.Url("/p.zip")).dump());
    view_.Click("skipupdate");
    EXPECT_TRUE(updatertest::WaitForRecord(places_.mainProgramName + " start"));
    ASSERT_TRUE(Closed());
    KillProcessesByName(places_.mainProgramName);
    if (folder_exists) {
      // Skipping writes checkver = 0 into the misc section.
      EXPECT_EQ(ReadIniString(UpdaterSettingsPath(), "misc", "checkver", "", 32), "0");
    } else {
      // Skipping never creates the settings folder.
      EXPECT_FALSE(fs::exists(TestDir() + "config/torlane_vxm"));
    }
  }
  // Skipping makes no request to the server.
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
