// "buildLocalData" end to end in a real window under Xvfb: a page served from a pack
// calls it through the page bridge, the router packs with the real 7zz and uploads to the
// local test server, and the page reports the answers it got.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "Orvane/packing/seven_zip.h"
#include "common/misctools/misctools.h"
#include "common/text/textcodec.h"
#include "tests/Orvane/browser/pack_window_fixture.h"
#include "tests/support/http/test_http_server.h"
#include "tests/support/test_env.h"

namespace {

using browser_test::QueryValue;

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::ReadFile;
using testsupport::TestDir;
using testsupport::WriteFile;

constexpr char kTask[] = "{\"steps\":[1,2]}";

// The packing page, with a router of its own whose settings upload by HTTP PUT.
class PackingWindowTest : public browser_test::PackWindowFixture {
 protected:
  PackingWindowTest() : PackWindowFixture(PACKING_PAGE_DIR, "[misc]\nupload_method=put\ntask_key_suffix=k3Y!\n") {}

  void SetUp() override {
    PackWindowFixture::SetUp();
    router_.context().SetZipWorkFolder(TestDir() + "zip_tmp");
    fs::create_directories(TestDir() + "zip_tmp");
  }
};

TEST_F(PackingWindowTest, PageBuildsAPackageAndSeesTheAnswers) {
  WriteFile(data_ + "/com.demo.app/2/a.json", "{\"a\":1}");
  const std::string stored_task = AesEcbEncryptToBase64(kTask, "com.demo.appk3Y!");
  WriteFile(data_ + "/com.demo.app/2/task.json", stored_task);
  testhttp::Server server;
  server.Script("/upload", testhttp::Status(200));

  const std::string report = TestDir() + "report.json";
  control_->LoadURL("xpack://" + pack_ + "/test/packing.html?put=" + QueryValue(server.Url("/upload")) +
                    "&report=" + QueryValue(report));
  json seen;
  ASSERT_TRUE(RunUntil(
      [&] {
        seen = json::parse(ReadFile(report), nullptr, false);
        return seen.is_object();
      },
      std::chrono::seconds(90)))
      << ReadFile(report);

  EXPECT_EQ(seen["built"], json::parse(R"({"code":200,"error":0,"message":"OK"})"));
  EXPECT_EQ(seen["refused"], json::parse(R"({"error":1,"fileList":["missing.png"]})"));

  // The upload holds both files, the task file as plain JSON, and the marker.
  ASSERT_EQ(server.Requests("/upload").size(), 1u);
  const std::string archive = WriteFile(TestDir() + "uploaded.zip", server.Requests("/upload")[0].body);
  std::string output;
  ASSERT_EQ(SevenZip(kSystemArchiverPath, TestDir()).Unpack(archive, TestDir() + "uploaded", output), 0) << output;
  EXPECT_EQ(ReadFile(TestDir() + "uploaded/com.demo.app/2/a.json"), "{\"a\":1}");
  EXPECT_EQ(ReadFile(TestDir() + "uploaded/com.demo.app/2/task.json"), kTask);
  EXPECT_TRUE(fs::exists(TestDir() + "uploaded/_lmdev.bt.txt"));
  EXPECT_EQ(ReadFile(data_ + "/com.demo.app/2/task.json"), stored_task);
}

}  // namespace
