// The data root on a first start, with a mount table, free space and a Documents folder
// of the test's own.

#include "Orvane/app/data_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/test_env.h"

using testsupport::TestDir;

namespace {

class DataRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    documents_ = TestDir() + "home/Documents/";
    std::filesystem::create_directories(documents_);
    sources_.read_project_path = [this] { return stored_; };
    sources_.write_project_path = [this](const std::string& value) {
      written_.push_back(value);
      return true;
    };
    sources_.documents_folder = [this] { return documents_; };
    sources_.home_folder = [] { return TestDir() + "home"; };
    sources_.mounts.stat_fs = [this](const char* path, struct statvfs* out) {
      const auto it = free_blocks_.find(path);
      if (it == free_blocks_.end()) return -1;
      *out = {};
      out->f_bavail = it->second;
      out->f_frsize = 4096;
      return 0;
    };
    sources_.mounts.access_path = [this](const char* path, int) { return read_only_dirs_.contains(path) ? -1 : 0; };
  }

  // The mount table: "/" and the Documents folder's own file system, plus extra lines.
  void Mounts(const std::string& extra_lines) {
    const std::string home = TestDir() + "home";
    sources_.mounts.mounts_path = testsupport::WriteFile(
        TestDir() + "mounts", "/dev/sda1 / ext4 rw 0 0\n/dev/sda2 " + home + " ext4 rw 0 0\n" + extra_lines);
  }

  std::string Settle(const std::string& alias = "lumoraaipf") { return SettleDataRoot(alias, sources_); }

  DataRootSources sources_;
  std::string documents_;
  std::string stored_;
  std::vector<std::string> written_;
  std::map<std::string, unsigned long> free_blocks_;
  std::map<std::string, bool> read_only_dirs_;
};

TEST_F(DataRoot, FirstStartTable) {
  const std::string home = TestDir() + "home";
  struct Case {
    const char* name;
    std::string extra_mounts;
    std::map<std::string, unsigned long> free_blocks;
    std::string alias;
    std::string root;
  };
  const Case cases[] = {
      {"Documents on the largest mount", "/dev/sdb1 /mnt/big xfs rw 0 0\n", {{"/", 10}, {home, 500}, {"/mnt/big", 400}},
       "lumoraaipf", documents_},
      {"another mount has more space", "/dev/sdb1 /mnt/big xfs rw 0 0\n", {{"/", 10}, {home, 500}, {"/mnt/big", 900}},
       "lumoraaipf", "/mnt/big/LumoraAiDev/"},
      {"the same with another alias", "/dev/sdb1 /mnt/big xfs rw 0 0\n", {{"/", 10}, {home, 500}, {"/mnt/big", 900}},
       "abc", "/mnt/big/abc/"},
      {"the root file system is largest", "", {{"/", 9000}, {home, 500}}, "lumoraaipf", "/LumoraAiDev/"},
      {"equal space keeps Documents", "/dev/sdb1 /mnt/big xfs rw 0 0\n", {{"/", 10}, {home, 900}, {"/mnt/big", 900}},
       "lumoraaipf", documents_},
      {"larger mounts that do not count", "tmpfs /run tmpfs rw 0 0\n/dev/sdc1 /mnt/ro ext4 ro 0 0\n",
       {{"/", 10}, {home, 500}, {"/run", 99999}, {"/mnt/ro", 99999}}, "lumoraaipf", documents_},
      {"no free space readable anywhere", "/dev/sdb1 /mnt/big xfs rw 0 0\n", {}, "lumoraaipf", documents_},
  };
  for (const Case& c : cases) {
    Mounts(c.extra_mounts);
    free_blocks_ = c.free_blocks;
    written_.clear();
    EXPECT_EQ(Settle(c.alias), c.root) << c.name;
    EXPECT_EQ(written_, std::vector<std::string>{c.root}) << c.name;
  }
}

TEST_F(DataRoot, UnwritableMountIsNoCandidate) {
  Mounts("/dev/sdb1 /mnt/big xfs rw 0 0\n");
  free_blocks_ = {{"/", 10}, {TestDir() + "home", 500}, {"/mnt/big", 900}};
  read_only_dirs_ = {{"/mnt/big", true}};
  EXPECT_EQ(Settle(), documents_);
}

TEST_F(DataRoot, StoredValueIsUsedUnchangedAndNotWrittenAgain) {
  Mounts("/dev/sdb1 /mnt/big xfs rw 0 0\n");
  free_blocks_ = {{"/mnt/big", 900}};
  stored_ = "/no/such/folder-without-separator";
  EXPECT_EQ(Settle(), stored_);
  EXPECT_TRUE(written_.empty());
}

TEST_F(DataRoot, UnknownDocumentsFolderFallsBackToHome) {
  Mounts("");
  free_blocks_ = {{"/", 10}, {TestDir() + "home", 500}};
  documents_.clear();
  EXPECT_EQ(Settle(), TestDir() + "home/");
}

TEST_F(DataRoot, SystemSourcesStoreTheChoiceInGlobalIni) {
  DataRootSources system = DataRootSources::System();
  const std::string root = SettleDataRoot("lumoraaipf", system);
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(root.back(), '/');
  EXPECT_EQ(system.read_project_path(), root);
  system.write_project_path("/stored/elsewhere/");
  EXPECT_EQ(SettleDataRoot("lumoraaipf", system), "/stored/elsewhere/");
}

}  // namespace
