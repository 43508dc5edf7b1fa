// The data root on a first start, with a mount table, free space and a Documents folder
// of the test's own.

#include "Orvane/app/data_root.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/test_env.h"

using testsupport::TestDir;

namespace {

// A desktop as users have it: the root file system (not writable by the user) and the
// home file system holding Documents, plus the extra mounts of each case. Free space is
// counted in 4 KiB blocks.
class DataRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = TestDir() + "home";
    documents_ = home_ + "/Documents/";
    std::filesystem::create_directories(documents_);
    sources_.read_project_path = [this] { return stored_; };
    sources_.write_project_path = [this](const std::string& value) {
      written_.push_back(value);
      return true;
    };
    sources_.documents_folder = [this] { return documents_; };
    sources_.home_folder = [this] { return home_; };
    // Mount points without a free-space entry fail like an unreadable file system. Free bytes are
    // blocks times 4096, so 900 blocks give 3,686,400 bytes.
    sources_.mounts.stat_fs = [this](const char* path, struct statvfs* out) {
      const auto it = free_blocks_.find(path);
      if (it == free_blocks_.end()) return -1;
      *out = {};
      out->f_bavail = it->second;
      out->f_frsize = 4096;
      return 0;
    };
    // Folders that exist are listed with whether the user may write them.
    sources_.mounts.access_path = [this](const char* path, int mode) {
      const auto it = folders_.find(path);
      if (it == folders_.end()) return -1;
      // F_OK succeeds for any listed folder; any other mode succeeds only if the folder is marked
      // writable.
      return mode == F_OK || it->second ? 0 : -1;
    };
    // Removability is looked up by device, not by mount point, so one device can be tried at
    // several mount points.
    sources_.mounts.is_removable = [this](const std::string& device) { return removable_.contains(device); };
  }

  void Mounts(const std::string& extra_lines) {
    // Every case's table starts with the root and home lines, so the desktop mounts are always
    // present.
    sources_.mounts.mounts_path = testsupport::WriteFile(
        TestDir() + "mounts", "/dev/sda1 / ext4 rw 0 0\n/dev/sda2 " + home_ + " ext4 rw 0 0\n" + extra_lines);
  }

  std::string Settle(const std::string& alias = "lumoraaipf") { return SettleDataRoot(alias, sources_); }

  DataRootSources sources_;
  std::string home_;
  std::string documents_;
  std::string stored_;
  std::vector<std::string> written_;
  std::map<std::string, unsigned long> free_blocks_;
  // Also decides existence: a folder missing from this map fails even F_OK, so it counts as
  // absent.
  std::map<std::string, bool> folders_;  // existing folder -> writable by the user
  std::set<std::string> removable_;
};

TEST_F(DataRoot, FirstStartTable) {
  const std::string stick = "/dev/sdc1 /media/u/STICK vfat rw,uid=1000 0 0\n";
  const std::string data_disk = "/dev/sdb1 /mnt/data ext4 rw 0 0\n";
  struct Case {
    const char* name;
    std::string extra_mounts;
    std::map<std::string, unsigned long> free_blocks;
    std::map<std::string, bool> folders;
    std::string alias;
    std::string root;
  };
  const std::map<std::string, bool> desktop = {{"/", false}, {home_, true}};
  // insert keeps existing keys, so a case's own entry wins: with({{"/", true}}) keeps "/" writable
  // although the desktop marks it false.
  auto with = [&](std::map<std::string, bool> folders) {
    folders.insert(desktop.begin(), desktop.end());
    return folders;
  };
  // Worked case two: "/" has the most blocks but is not writable, the stick is removable, and
  // /mnt/data with 900 blocks beats home with 500, giving "/mnt/data/LumoraAiDev/". With alias
  // "abc" the folder is named "abc" instead.
  const Case cases[] = {
      {"a larger removable stick never wins", stick, {{"/", 90000}, {home_, 500}, {"/media/u/STICK", 9000}},
       desktop, "lumoraaipf", documents_},
      {"a fixed data disk with more space wins", stick + data_disk,
       {{"/", 90000}, {home_, 500}, {"/media/u/STICK", 9000}, {"/mnt/data", 900}},
       with({{"/mnt/data", true}}), "lumoraaipf", "/mnt/data/LumoraAiDev/"},
      {"the same with another alias", data_disk, {{"/", 10}, {home_, 500}, {"/mnt/data", 900}},
       with({{"/mnt/data", true}}), "abc", "/mnt/data/abc/"},
      {"a data disk with less space keeps Documents", data_disk, {{"/", 10}, {home_, 500}, {"/mnt/data", 400}},
       with({{"/mnt/data", true}}), "lumoraaipf", documents_},
      {"equal space keeps Documents", data_disk, {{"/", 10}, {home_, 900}, {"/mnt/data", 900}},
       with({{"/mnt/data", true}}), "lumoraaipf", documents_},
      {"the user's own folder on a disk they cannot write at its top", data_disk,
       {{"/", 10}, {home_, 500}, {"/mnt/data", 900}},
       with({{"/mnt/data", false}, {"/mnt/data/LumoraAiDev", true}}), "lumoraaipf", "/mnt/data/LumoraAiDev/"},
      {"a disk where the folder cannot be made", data_disk, {{"/", 10}, {home_, 500}, {"/mnt/data", 900}},
       with({{"/mnt/data", false}}), "lumoraaipf", documents_},
      {"a folder there that is not the user's", data_disk, {{"/", 10}, {home_, 500}, {"/mnt/data", 900}},
       with({{"/mnt/data", true}, {"/mnt/data/LumoraAiDev", false}}), "lumoraaipf", documents_},
      {"an external disk the desktop mounted", "/dev/sdd1 /run/media/u/Backup ext4 rw 0 0\n",
       {{"/", 10}, {home_, 500}, {"/run/media/u/Backup", 900}}, with({{"/run/media/u/Backup", true}}), "lumoraaipf",
       documents_},
      {"Documents counts although its file system's top is not the user's", data_disk,
       {{"/", 10}, {home_, 500}, {"/mnt/data", 400}}, {{"/", false}, {home_, false}, {"/mnt/data", true}},
       "lumoraaipf", documents_},
      {"a root file system the user may write", "", {{"/", 9000}, {home_, 500}}, {{"/", true}, {home_, true}},
       "lumoraaipf", "/LumoraAiDev/"},
      {"larger mounts that are no disks or read-only", "tmpfs /run tmpfs rw 0 0\n/dev/sde1 /mnt/ro ext4 ro 0 0\n",
       {{"/", 10}, {home_, 500}, {"/run", 99999}, {"/mnt/ro", 99999}}, with({{"/run", true}, {"/mnt/ro", true}}),
       "lumoraaipf", documents_},
      {"no free space readable anywhere", data_disk, {}, with({{"/mnt/data", true}}), "lumoraaipf", documents_},
  };
  // /dev/sdc1 is the stick's device in every case of the table.
  removable_ = {"/dev/sdc1"};
  for (const Case& c : cases) {
    Mounts(c.extra_mounts);
    free_blocks_ = c.free_blocks;
    folders_ = c.folders;
    written_.clear();
    EXPECT_EQ(Settle(c.alias), c.root) << c.name;
    // Each first start writes its choice exactly once, and writes the same path it returns.
    EXPECT_EQ(written_, std::vector<std::string>{c.root}) << c.name;
  }
}

TEST_F(DataRoot, ARemovableDiskMountedElsewhereIsNoCandidate) {
  Mounts("/dev/sdc1 /mnt/stick vfat rw 0 0\n");
  free_blocks_ = {{"/", 10}, {home_, 500}, {"/mnt/stick", 900}};
  folders_ = {{"/", false}, {home_, true}, {"/mnt/stick", true}};
  // Before the device is known to be removable, its larger free space wins.
  EXPECT_EQ(Settle(), "/mnt/stick/LumoraAiDev/");
  removable_ = {"/dev/sdc1"};
  written_.clear();
  EXPECT_EQ(Settle(), documents_);
}

TEST_F(DataRoot, StoredValueIsUsedUnchangedAndNotWrittenAgain) {
  Mounts("/dev/sdb1 /mnt/big xfs rw 0 0\n");
  free_blocks_ = {{"/mnt/big", 900}};
  // A stored path is returned as it is, without checking that it exists or adding a trailing "/".
  stored_ = "/no/such/folder-without-separator";
  EXPECT_EQ(Settle(), stored_);
  EXPECT_TRUE(written_.empty());
}

TEST_F(DataRoot, UnknownDocumentsFolderFallsBackToHome) {
  Mounts("");
  free_blocks_ = {{"/", 10}, {home_, 500}};
  // An empty Documents answer makes the home folder, with a "/" added, the result.
  documents_.clear();
  EXPECT_EQ(Settle(), home_ + "/");
}

TEST_F(DataRoot, SystemSourcesStoreTheChoiceInGlobalIni) {
  DataRootSources system = DataRootSources::System();
  const std::string root = SettleDataRoot("lumoraaipf", system);
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(root.back(), '/');
  EXPECT_EQ(system.read_project_path(), root);
  // The second call returns what was just stored and does not choose again.
  system.write_project_path("/stored/elsewhere/");
  EXPECT_EQ(SettleDataRoot("lumoraaipf", system), "/stored/elsewhere/");
}

}  // namespace
