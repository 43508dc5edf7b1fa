// What a package request plans: the listed path of every kind of page path ("." components,
// the empty path, other spellings of one file) and the paths counted as missing because
// they name no regular file or folder.

#include "Orvane/packing/package_plan.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TestDir;
using testsupport::WriteFile;

TEST(PlanPackage, ListsEveryPathRelativeToTheDataFolderAndOnlyRegularFilesAndFolders) {
  const std::string data = TestDir() + "orvane";
  WriteFile(data + "/com.demo.app/2/img/b.png", "b");
  WriteFile(data + "/com.demo.app/2/task.json", "t");
  ASSERT_EQ(mkfifo((data + "/com.demo.app/2/p.json").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((TestDir() + "pipe").c_str(), 0600), 0);
  fs::create_symlink("/dev/null", data + "/com.demo.app/2/null.json");
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> listed;
    std::vector<std::string> missing;
  };
  const Case cases[] = {
      {{""}, {"com.demo.app/2/"}, {}},
      {{"."}, {"com.demo.app/2/"}, {}},
      {{"img/./b.png", "./task.json", "img\\b.png", "img/b.png"}, {"com.demo.app/2/img/b.png", "com.demo.app/2/task.json"}, {}},
      {{"./img"}, {"com.demo.app/2/img"}, {}},
      {{"p.json", "null.json", "/dev/zero", TestDir() + "pipe", "img"},
       {"com.demo.app/2/img"},
       {"p.json", "null.json", "/dev/zero", TestDir() + "pipe"}},
  };
  for (const Case& c : cases) {
    const PackagePlan plan = PlanPackage(data, "com.demo.app", 2, c.paths, std::vector<std::string>(c.paths.size()));
    std::vector<std::string> listed;
    for (const PackageEntry& entry : plan.entries) listed.push_back(entry.listed);
    EXPECT_EQ(listed, c.listed) << c.paths.front();
    EXPECT_EQ(plan.missing, c.missing) << c.paths.front();
    EXPECT_EQ(PlanPushPackage(data, "com.demo.app", 2, c.paths).missing, c.missing) << c.paths.front();
  }
}

}  // namespace
