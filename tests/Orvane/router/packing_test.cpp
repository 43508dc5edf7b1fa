// Packing and unpacking through the router: the archiver it runs and where it runs it.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Orvane/packing/seven_zip.h"
#include "Orvane/router/eJSRouteCmd.h"
#include "common/misctools/misctools.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TestDir;
using testsupport::WriteFile;

// The router gets TestDir() as the program's folder, which is where the archiver beside the
// program is looked for below.
TEST(UnzipTo, RunsTheArchiverBesideTheProgramElseTheSystemsInTheDataFolder) {
  const std::string data = TestDir() + "orvane";
  eJSRouteCmd router(TestDir());
  router.SetDataFolders(data, TestDir() + "models", TestDir() + "assets");
  WriteFile(data + "/src/a.txt", "a");
  const std::string archive = TestDir() + "a.tmp";
  std::string output;
  ASSERT_EQ(SevenZip(kSystemArchiverPath, data + "/src").Pack(archive, {"a.txt"}, output), 0) << output;

  // With no archiver in TestDir() yet, the system one unpacks, and the relative target "unpacked"
  // lands inside the data folder.
  EXPECT_EQ(router.UnzipTo(archive, "unpacked", output), 0) << output;
  EXPECT_EQ(ReadFile(data + "/unpacked/a.txt"), "a");

  // This script stands in as the archiver beside the program. It prints its working folder and
  // arguments and exits 3, so the checks see which program ran, where and how.
  const std::string beside = WriteFile(TestDir() + kArchiverName, "#!/bin/sh\necho \"$PWD $*\"\nexit 3\n");
  chmod(beside.c_str(), 0755);
  output.clear();
  EXPECT_EQ(router.UnzipTo(archive, "unpacked", output), 3);
  // The working folder is the data folder with symlinks resolved, hence canonical.
  EXPECT_EQ(output, fs::canonical(data).string() + " x -aoa -ounpacked -spd -sccUTF-8 -bd -y -- " + archive + "\n");
}

}  // namespace
