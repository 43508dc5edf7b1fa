// An install killed half-way, and what the next start of either program makes of it: a
// child installs a package and is killed (SIGKILL) just before a chosen change of a name
// in the file system. "LumoraAiDev" (the real main program, old or new) is then always
// there and runs; its start, or the updater's without an argument, leaves the install
// wholly old (wholly new once the install was marked done) with nothing of the updater's
// own left. Also a rollback killed half-way, a start while an install runs, and the
// leftovers of earlier runs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "common/misctools/misctools.h"
#include "tests/common/xUnzip/zip_writer.h"
#include "tests/support/test_env.h"
#include "tests/updater/updater_fixture.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TestDir;
using testsupport::WriteFile;
using updatertest::ExitedWithZero;
using updatertest::Spawn;
using updatertest::WaitExit;

constexpr int kOldFiles = 3;
constexpr int kReplaced = 2;
constexpr int kAdded = 2;

std::string Numbered(const char* prefix, int i) { return prefix + std::to_string(100 + i); }

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// "<device>:<inode>" of a file, as the probe writes it; empty when it is missing.
std::string FileId(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return {};
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

// True when /proc/locks shows the process waiting for a lock.
bool WaitsForALock(pid_t pid) {
  for (const std::string& line : Lines("/proc/locks")) {
    std::istringstream words(line);
    std::string number, arrow, kind, advisory, access, holder;
    words >> number >> arrow >> kind >> advisory >> access >> holder;
    if (arrow == "->" && holder == std::to_string(pid)) return true;
  }
  return false;
}

// Every entry below folder, links not followed: its owner and mode, and a folder's kind,
// a link's target or a file's bytes (a digest of long ones).
std::map<std::string, std::string> Tree(const std::string& folder) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    struct stat status {};
    lstat(entry.path().c_str(), &status);
    std::string what = std::to_string(status.st_uid) + " " + std::to_string(status.st_mode & 07777) + " ";
    if (S_ISLNK(status.st_mode)) {
      what += "-> " + fs::read_symlink(entry.path()).string();
    } else if (S_ISDIR(status.st_mode)) {
      what += "folder";
    } else {
      const std::string content = testsupport::ReadFile(entry.path().string());
      what += content.size() < 256 ? content : "bytes " + std::to_string(std::hash<std::string>{}(content));
    }
    tree[entry.path().lexically_relative(folder).string()] = what;
  }
  return tree;
}

// Runs the program to its end with its standard error in a file; its wait status (or
// nothing) and what it wrote there.
std::pair<std::optional<int>, std::string> RunToItsEnd(const std::vector<std::string>& argv) {
  const std::string err = TestDir() + "stderr.txt";
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return {std::nullopt, "not started"};
  const std::optional<int> status = WaitExit(pid, 60s);
  return {status, testsupport::ReadFile(err)};
}

class InstallRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    // The programs recover before they look for a display; without one they end.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    setenv("LD_PRELOAD", EXE_PROBE, 1);
#ifdef __SANITIZE_ADDRESS__
    // The probe then loads before the sanitizer's runtime in the programs started; it
    // replaces none of the runtime's functions, so the order the runtime checks is harmless.
    const char* options = getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(options ? options : "") + ":verify_asan_link_order=0").c_str(), 1);
#endif
    setenv("EXE_PROBE_RECORD", probe_.c_str(), 1);
    std::vector<testzip::Item> items = {{"LumoraAiDev", new_program_, 0100755, 0, true},
                                        {"added.txt", "added", 0100644}};
    for (int i = 0; i < kReplaced; ++i)
      items.push_back({Numbered("data/f", i), "new " + std::to_string(i), 0100644});
    for (int i = 0; i < kAdded; ++i)
      items.push_back({Numbered("data/more/n", i), "added " + std::to_string(i), 0100600});
    ASSERT_TRUE(testzip::WriteZip(archive_, items));
  }

  // A fresh install of the old version with the real main program and updater in it.
  void MakeOldInstall() {
    fs::remove_all(install_);
    WriteFile(install_ + "LumoraAiDev", old_program_);
    fs::permissions(install_ + "LumoraAiDev", fs::perms(0755));
    for (int i = 0; i < kOldFiles; ++i) WriteFile(install_ + Numbered("data/f", i), "old " + std::to_string(i));
    fs::create_directories(install_ + "update");
    std::error_code linked;
    fs::create_hard_link(KESTRUP_EXE, install_ + "update/Kestrup", linked);
    if (linked) fs::copy_file(KESTRUP_EXE, install_ + "update/Kestrup");
  }

  // The install's folders and files with their modes, the updater itself and its own
  // folders aside.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(install_)) {
      const std::string relative = entry.path().lexically_relative(install_).string();
      if (relative.rfind(".Kestrup-", 0) == 0 || relative == "update/Kestrup") continue;
      files[relative] = entry.is_directory() ? "folder" : "";
    }
    for (const auto& [relative, content] : updatertest::Snapshot(install_)) {
      // A program's bytes are too many for a failure message.
      if (files.count(relative) != 0)
        files[relative] = content.size() < 256 ? content : "bytes " + std::to_string(std::hash<std::string>{}(content));
    }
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

  // Runs the install in a child that makes its `fail_at`-th change fail (0: none), to its
  // end; whether it installed, and its changes.
  bool RunToEnd(std::vector<std::string>& trace, long fail_at = 0) {
    const pid_t child = Spawn({INSTALL_CHILD, archive_, install_, "0", std::to_string(fail_at), trace_});
    EXPECT_GT(child, 0);
    const std::optional<int> status = WaitExit(child, 60s);
    EXPECT_TRUE(status && WIFEXITED(*status));
    trace = Lines(trace_);
    return ExitedWithZero(status);
  }

  // Starts the same install, which stops just before its `stop_before`-th change; its id.
  pid_t StartStopping(long stop_before, long fail_at = 0) {
    const pid_t child =
        Spawn({INSTALL_CHILD, archive_, install_, std::to_string(stop_before), std::to_string(fail_at), trace_});
    EXPECT_GT(child, 0);
    EXPECT_TRUE(WaitStopped(child, 60s)) << "the child never reached change " << stop_before;
    return child;
  }

  void RunAndKill(long stop_before, long fail_at = 0) {
    const pid_t child = StartStopping(stop_before, fail_at);
    kill(child, SIGKILL);
    EXPECT_TRUE(updatertest::KilledBySigkill(WaitExit(child, 20s)));
  }

  // The executable files the main program's start ran, in order (the probe's lines).
  std::vector<std::string> MainProgramImages() const {
    std::vector<std::string> ids;
    for (const std::string& line : Lines(probe_)) {
      const std::size_t blank = line.rfind(' ');
      if (line.rfind(install_ + "LumoraAiDev", 0) == 0) ids.push_back(line.substr(blank + 1));
    }
    return ids;
  }

  pid_t StartMainProgram() {
    fs::remove(probe_);
    return Spawn({install_ + "LumoraAiDev"});
  }

  // The program the install holds is there whole, old or new.
  void CheckMainProgramIsWhole() const {
    const std::string program = install_ + "LumoraAiDev";
    ASSERT_EQ(access(program.c_str(), X_OK), 0) << "the install has no main program";
    const std::string content = testsupport::ReadFile(program);
    EXPECT_TRUE(content == old_program_ || content == new_program_) << "the main program is not whole";
  }

  // The main program, started, runs and goes on as the file its start left in place.
  void CheckMainProgramRuns() {
    const std::string program = install_ + "LumoraAiDev";
    const std::optional<int> status = WaitExit(StartMainProgram(), 60s);
    EXPECT_TRUE(ExitedWithZero(status)) << (status ? *status : -1);
    const std::vector<std::string> images = MainProgramImages();
    ASSERT_FALSE(images.empty());
    EXPECT_EQ(images.back(), FileId(program)) << "the program went on as a file the install no longer holds";
  }

  void StartUpdaterWithoutArgument() {
    const std::optional<int> status = WaitExit(Spawn({install_ + "update/Kestrup"}), 60s);
    EXPECT_TRUE(ExitedWithZero(status)) << (status ? *status : -1);
  }

  static bool WaitStopped(pid_t pid, std::chrono::milliseconds timeout) {
    return testsupport::WaitFor(
        [&] {
          int status = 0;
          return waitpid(pid, &status, WNOHANG | WUNTRACED) == pid && WIFSTOPPED(status);
        },
        timeout);
  }

  // The number of the first change from `from` on that `matches`; 0 when there is none.
  static long Find(const std::vector<std::string>& trace, const std::function<bool(const std::string&)>& matches,
                   long from = 1) {
    for (long number = from; number <= static_cast<long>(trace.size()); ++number)
      if (matches(trace[number - 1])) return number;
    return 0;
  }

  // Renames, links and unlinks: the changes of names the install and its rollback make.
  static bool MovesAName(const std::string& change) { return change.rfind("mkdir", 0) != 0; }

  // The kill points: `first` (a change before the journal) and every change from `from`
  // to `to` that moves a name, then the first and the last change of the tidying up
  // (`tidy` to the end).
  static std::vector<long> Points(const std::vector<std::string>& trace, long from, long to, long tidy) {
    std::vector<long> points;
    for (long point = from; point <= to; ++point)
      if (MovesAName(trace[point - 1])) points.push_back(point);
    points.push_back(tidy);
    points.push_back(static_cast<long>(trace.size()));
    return points;
  }

  // After a kill: the main program is there; the next start of the main program (at the
  // even points and the one named) or of the updater without an argument.
  void RecoverAfterKill(std::size_t index, bool both) {
    CheckMainProgramIsWhole();
    if (index % 2 == 0 || both) {
      SCOPED_TRACE("started the main program");
      CheckMainProgramRuns();
    }
    if (index % 2 == 1 || both) StartUpdaterWithoutArgument();
  }

  static bool IsRename(const std::string& change) { return change.rfind("rename", 0) == 0; }

  // A rename of a file from a folder named `from` to `name` in the install folder.
  bool Renames(const std::string& change, const std::string& from, const std::string& name) const {
    const std::string to = " " + fs::canonical(install_).string() + "/" + name;
    return IsRename(change) && change.find("/" + from) != std::string::npos && EndsWith(change, to);
  }

  // The new main program's arrival.
  bool ProgramArrives(const std::string& change) const { return Renames(change, ".Kestrup-unpack-", "LumoraAiDev"); }

  static bool JournalInPlace(const std::string& change) {
    return IsRename(change) && EndsWith(change, "/.Kestrup-journal");
  }

  // The first change of the tidying up: the backup folder's removal.
  static bool RemovesFromTheBackup(const std::string& change) {
    return change.rfind("unlinkat ", 0) == 0 && change.find("/.Kestrup-backup-") != std::string::npos;
  }

  const std::string archive_ = TestDir() + "package.zip";
  const std::string install_ = TestDir() + "app/";
  const std::string trace_ = TestDir() + "trace.txt";
  const std::string probe_ = TestDir() + "probe.txt";
  const std::string old_program_ = testsupport::ReadFile(LUMORA_STRIPPED);
  const std::string new_program_ = old_program_ + "a newer version";
};

TEST_F(InstallRecovery, InstallKilledAtAnyChangeKeepsARunnableProgramAndEitherProgramRecoversIt) {
  MakeOldInstall();
  const auto old_files = Files();
  std::vector<std::string> trace;
  ASSERT_TRUE(RunToEnd(trace));
  const auto new_files = Files();
  ASSERT_EQ(new_files.at("data/f100"), std::to_string(0100644 & 07777) + ":new 0");
  ASSERT_EQ(new_files.at("data/more"), "folder");
  ASSERT_TRUE(OwnLeftovers().empty());
  const long journal = Find(trace, JournalInPlace);
  const long done = Find(trace, JournalInPlace, journal + 1);
  const long program_arrives = Find(trace, [&](const std::string& change) { return ProgramArrives(change); });
  ASSERT_TRUE(journal > 0 && done > program_arrives && program_arrives > journal) << trace.size();

  // The first change of the extraction (step 1), every change of steps 3-5 from the journal's
  // writing to its marking as done, and the tidying up (step 6).
  std::vector<long> points = Points(trace, journal, done, done + 1);
  points.insert(points.begin(), 1);
  for (std::size_t i = 0; i < points.size(); ++i) {
    const long point = points[i];
    SCOPED_TRACE("killed before change " + std::to_string(point) + ": " + trace[point - 1]);
    MakeOldInstall();
    RunAndKill(point);
    if (point == program_arrives) {
      ASSERT_EQ(testsupport::ReadFile(install_ + "LumoraAiDev"), old_program_);
    }
    RecoverAfterKill(i, point == program_arrives);
    EXPECT_EQ(Files(), point > done ? new_files : old_files);
    EXPECT_EQ(OwnLeftovers(), std::vector<std::string>{});
  }
}

TEST_F(InstallRecovery, RollbackKilledAtAnyChangeIsFinishedByEitherProgram) {
  MakeOldInstall();
  const auto old_files = Files();
  std::vector<std::string> trace;
  ASSERT_TRUE(RunToEnd(trace));
  // The last change of the move (step 4) fails: everything before it is undone.
  const long last_move = Find(trace, JournalInPlace, Find(trace, JournalInPlace) + 1) - 1;
  MakeOldInstall();
  ASSERT_FALSE(RunToEnd(trace, last_move));
  ASSERT_EQ(Files(), old_files);
  ASSERT_TRUE(OwnLeftovers().empty());

  // Every change of the rollback, and the tidying up after it.
  const long restores_program = Find(
      trace, [&](const std::string& change) { return Renames(change, ".Kestrup-backup-", "LumoraAiDev"); },
      last_move + 1);
  const long tidy = Find(trace, RemovesFromTheBackup, last_move + 1);
  ASSERT_TRUE(restores_program > last_move && tidy > restores_program);
  const std::vector<long> points = Points(trace, last_move + 1, tidy - 1, tidy);
  for (std::size_t i = 0; i < points.size(); ++i) {
    const long point = points[i];
    SCOPED_TRACE("killed before change " + std::to_string(point) + ": " + trace[point - 1]);
    MakeOldInstall();
    RunAndKill(point, last_move);
    RecoverAfterKill(i, point == restores_program);
    EXPECT_EQ(Files(), old_files);
    EXPECT_EQ(OwnLeftovers(), std::vector<std::string>{});
  }
}

TEST_F(InstallRecovery, MainProgramStartedDuringAnInstallWaitsForItAndGoesOnAsTheNewVersion) {
  MakeOldInstall();
  std::vector<std::string> trace;
  ASSERT_TRUE(RunToEnd(trace));
  const auto new_files = Files();
  const long program_arrives = Find(trace, [&](const std::string& change) { return ProgramArrives(change); });
  MakeOldInstall();
  const pid_t installer = StartStopping(program_arrives);
  const std::string old_program_id = FileId(install_ + "LumoraAiDev");
  const pid_t program = StartMainProgram();
  ASSERT_TRUE(testsupport::WaitFor([&] { return WaitsForALock(program); }, 60s));

  kill(installer, SIGCONT);
  EXPECT_TRUE(ExitedWithZero(WaitExit(installer, 60s)));
  EXPECT_TRUE(ExitedWithZero(WaitExit(program, 60s)));
  EXPECT_EQ(MainProgramImages(), (std::vector<std::string>{old_program_id, FileId(install_ + "LumoraAiDev")}));
  EXPECT_EQ(Files(), new_files);
  EXPECT_EQ(OwnLeftovers(), std::vector<std::string>{});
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

  const std::string description = updatertest::WriteDescription("{}");
  EXPECT_TRUE(ExitedWithZero(WaitExit(Spawn({install_ + "update/Kestrup", "--parm=" + description}), 60s)));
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

// A journal a recovery must not trust, planted in the install folder as another user of a
// shared install folder (sticky like /tmp, or group-writable) could: neither program acts
// on it. The journal, the folders beside it and everything else stay as they are, nothing
// outside the install folder changes, the refusal is reported and the program goes on.
// Staging and backup folders of others, and links with their names, stay too.
TEST_F(InstallRecovery, WhatOthersMayHaveWrittenIsNeverActedOnByEitherProgram) {
  const std::string victims = TestDir() + "home_of_the_user/";
  const std::string backup = install_ + ".Kestrup-backup-Ab12Cd/";
  const std::string staging = install_ + ".Kestrup-unpack-Ab12Cd/";
  const auto journal = [&](const std::vector<std::string>& added, const std::vector<std::string>& replaced) {
    const std::string text = nlohmann::json{{"state", "moving"},       {"staging", ".Kestrup-unpack-Ab12Cd"},
                                            {"backup", ".Kestrup-backup-Ab12Cd"}, {"folders", nlohmann::json::array()},
                                            {"added", added},          {"replaced", replaced}}
                                 .dump();
    fs::permissions(WriteFile(install_ + ".Kestrup-journal", text), fs::perms(0600));
  };
  const auto private_folder = [](const std::string& folder) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0700));
  };
  // The victims' way: the journal names them, a planted backup holds the other user's file.
  const auto the_issue_journal = [&] {
    journal({"victim1.txt"}, {"victim2.txt"});
    private_folder(backup);
    WriteFile(backup + "victim2.txt", "planted");
  };
  // Hands the entry, and what a folder holds, to another user.
  const auto give_away = [](const std::string& path) {
    ASSERT_EQ(lchown(path.c_str(), 65534, 65534), 0);
    if (!fs::is_directory(fs::symlink_status(path))) return;
    for (const auto& inner : fs::recursive_directory_iterator(path)) {
      ASSERT_EQ(lchown(inner.path().c_str(), 65534, 65534), 0);
    }
  };
  const struct {
    const char* what;
    bool needs_root;   // hands files to another user
    bool refused;      // a refused journal (else: leftovers of others, which stay)
    std::function<void()> plant;
  } cases[] = {
      {"a journal and backup of another user", true, true, [&] {
         the_issue_journal();
         give_away(install_ + ".Kestrup-journal");
         give_away(backup);
       }},
      {"a journal others may write to", false, true, [&] {
         the_issue_journal();
         fs::permissions(install_ + ".Kestrup-journal", fs::perms(0666));
       }},
      {"a journal that is a link", false, true, [&] {
         the_issue_journal();
         fs::rename(install_ + ".Kestrup-journal", TestDir() + "journal-elsewhere");
         fs::create_symlink(TestDir() + "journal-elsewhere", install_ + ".Kestrup-journal");
       }},
      {"a backup folder of another user", true, true, [&] {
         the_issue_journal();
         give_away(backup);
       }},
      {"a backup folder others may write to", false, true, [&] {
         the_issue_journal();
         fs::permissions(backup, fs::perms(0777));
       }},
      {"a staging folder others may write to", false, true, [&] {
         the_issue_journal();
         private_folder(staging);
         fs::permissions(staging, fs::perms(0773));
       }},
      {"paths through a folder link", false, true, [&] {
         fs::create_directory_symlink(victims, install_ + "evil");
         journal({"evil/notes.txt"}, {"evil/.bashrc"});
         private_folder(backup + "evil");
         WriteFile(backup + "evil/.bashrc", "planted");
       }},
      {"paths that are file links", false, true, [&] {
         fs::create_symlink(victims + "notes.txt", install_ + "notes-link");
         fs::create_symlink(victims + ".bashrc", install_ + "bashrc-link");
         journal({"notes-link"}, {"bashrc-link"});
         private_folder(backup);
         WriteFile(backup + "bashrc-link", "planted");
       }},
      {"a path through a folder link in the backup", false, true, [&] {
         WriteFile(install_ + "evil/.bashrc", "the install's");
         journal({}, {"evil/.bashrc"});
         private_folder(backup);
         fs::create_directory_symlink(victims, backup + "evil");
       }},
      {"staging and backup folders of another user without a journal", true, false, [&] {
         private_folder(staging);
         WriteFile(staging + "victim1.txt", "theirs");
         give_away(staging);
         fs::create_directory_symlink(victims, install_ + ".Kestrup-backup-Ab12Cd");
         WriteFile(install_ + ".Kestrup-journal.tmp", "{");
         give_away(install_ + ".Kestrup-journal.tmp");
       }},
  };
  const struct {
    const char* name;
    std::vector<std::string> argv;
  } programs[] = {{"the main program", {install_ + "LumoraAiDev"}}, {"the updater", {install_ + "update/Kestrup"}}};
  for (const auto& c : cases) {
    if (c.needs_root && geteuid() != 0) {
      std::cout << "skipped without root (hands files to another user): " << c.what << "\n";
      continue;
    }
    for (const auto& program : programs) {
      SCOPED_TRACE(std::string(c.what) + ", started: " + program.name);
      MakeOldInstall();
      fs::remove_all(victims);
      WriteFile(victims + "notes.txt", "the user's notes");
      WriteFile(victims + ".bashrc", "the user's shell");
      WriteFile(install_ + "victim1.txt", "the user's first file");
      WriteFile(install_ + "victim2.txt", "the user's second file");
      fs::permissions(install_, fs::perms(01777));
      c.plant();
      const auto install_before = Tree(install_);
      const auto victims_before = Tree(victims);

      const auto [status, err] = RunToItsEnd(program.argv);
      EXPECT_TRUE(ExitedWithZero(status)) << err;
      EXPECT_EQ(Tree(install_), install_before);
      EXPECT_EQ(Tree(victims), victims_before);
      EXPECT_EQ(err.find("install recovery: ") != std::string::npos, c.refused) << err;
    }
  }
}

// The user's own install cut short in an install folder others may write to (sticky like
// /tmp, or group-writable) is rolled back by either program as anywhere else.
TEST_F(InstallRecovery, TheUsersOwnInterruptedInstallInASharedFolderIsRolledBackByEitherProgram) {
  MakeOldInstall();
  const auto old_files = Files();
  std::vector<std::string> trace;
  ASSERT_TRUE(RunToEnd(trace));
  const long program_arrives = Find(trace, [&](const std::string& change) { return ProgramArrives(change); });
  ASSERT_GT(program_arrives, 0);
  for (const unsigned mode : {01777u, 0775u}) {
    for (const bool main_program : {true, false}) {
      SCOPED_TRACE("folder mode " + std::to_string(mode) + (main_program ? ", the main program" : ", the updater"));
      MakeOldInstall();
      fs::permissions(install_, static_cast<fs::perms>(mode));
      RunAndKill(program_arrives + 1);
      ASSERT_FALSE(OwnLeftovers().empty()) << "the journal of the install cut short";
      if (main_program) {
        CheckMainProgramRuns();
      } else {
        StartUpdaterWithoutArgument();
      }
      EXPECT_EQ(Files(), old_files);
      EXPECT_EQ(OwnLeftovers(), std::vector<std::string>{});
    }
  }
}

}  // namespace
