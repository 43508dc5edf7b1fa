// "pushLocalData" end to end: the command table, packing with the real 7zz, the device
// clients manager's file link and a loopback device peer; what the device receives
// (unpacked with 7zz), the progress events and answers the page sees, and what is left
// in the zip work folder.

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Orvane/packing/seven_zip.h"
#include "Orvane/router/commands/device_bridge.h"
#include "Orvane/router/eJSRouteCmd.h"
#include "services/eAVClient/device_event_loop.h"
#include "common/misctools/misctools.h"
#include "common/text/hash_text.h"
#include "common/text/textcodec.h"
#include "tests/Orvane/devices/peer_ports.h"
#include "tests/support/fake_cef_control.h"
#include "tests/support/peer/device_peer.h"
#include "tests/support/fake_archiver.h"
#include "tests/support/test_env.h"
#include "tests/support/ui_thread.h"
#include "toolkit/thread.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testpeer::DevicePeer;
using testsupport::ReadFile;
using testsupport::TestDir;
using testsupport::WriteFile;
using testsupport::FilesBelow;
using Tree = testsupport::FileTree;

constexpr char kApp[] = "com.push.app";
constexpr char kSuffix[] = "p4Sh";
constexpr char kTask[] = R"({"name":"推送任务"})";

// Bytes that do not compress, so the archive is as large as they are.
std::string Noise(std::size_t size) {
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

struct ProgressEvent {
  std::string file_name;
  double size = 0;
  double progress = 0;
};

class PushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);  // as the program does at start-up
    ASSERT_TRUE(devlink::StartDeviceEventLoop());
    ASSERT_TRUE(control_.Start());
    ASSERT_TRUE(misc_.Start());
    WriteFile(TestDir() + "init.ini", std::string("[misc]\ntask_key_suffix=") + kSuffix + "\n");
    router_ = std::make_unique<eJSRouteCmd>(TestDir());
    router_->context().SetServices(ProcessCommandServices());
    AttachDeviceBridge(*router_);
    router_->context().SetDataFolders(data_, TestDir() + "models", TestDir() + "assets");
    router_->context().SetZipWorkFolder(zip_work_);
    fs::create_directories(zip_work_);
    WriteFile(Store("task.json"), AesEcbEncryptToBase64(kTask, std::string(kApp) + kSuffix));
    WriteFile(Store("img/1.png"), "png bytes");
    ASSERT_TRUE(data_peer_.Listen());
    ASSERT_TRUE(devices_test::ListenOnFilePort(file_peer_));
  }
  void TearDown() override {
    misc_.Stop();
    control_.Stop();
  }

  std::string Store(const std::string& relative) const {
    return data_ + "/" + kApp + "/1/" + relative;
  }

  void Call(const std::string& name, const json& param, const std::string& asyncID) {
    const CommandHandler* handler = router_->FindHandler(name);
    ASSERT_NE(handler, nullptr);
    (*handler)(PageCall(*router_, &page_, asyncID, ""), param.dump());
    router_->SetControl(&page_);
  }

  // Connects the device and waits until both of its links are up.
  void ConnectDevice() {
    Call("connect_device_socket", {{"ip", "127.0.0.1"}, {"port", data_peer_.port()}, {"filePort", file_peer_.port()}},
         "connect");
    ASSERT_TRUE(ui_.PumpUntil([&] { return !AnswersTo("connect").empty(); }, 30s));
    ASSERT_TRUE(file_peer_.WaitUntil([&] { return file_peer_.connected(); }, 30s));
  }
  std::string DeviceId() const { return std::to_string(HashText("127.0.0.1:" + std::to_string(data_peer_.port()))); }

  json Push(const std::vector<std::string>& paths, const std::string& device_id) const {
    return {{"appID", kApp}, {"version", 1}, {"id", device_id}, {"localPaths", paths}};
  }

  // The "data" of every answer the page got for the id, so far.
  std::vector<std::string> AnswersTo(const std::string& id) const {
    std::vector<std::string> answers;
    for (const auto& call : page_.page_calls()) {
      const json wire = json::parse(call.json_params);
      if (call.function == "callAsyncJavascript" && wire["asyncID"] == id) answers.push_back(wire["data"]);
    }
    return answers;
  }
  // Waits for the first answer, then for what was still under way, so that a second one
  // would be seen.
  std::vector<std::string> AnswersAfterTheFirst(const std::string& id) {
    ui_.PumpUntil([&] { return !AnswersTo(id).empty(); }, 90s);
    Drain();
    return AnswersTo(id);
  }
  // Runs what is under way: the packing worker's tasks, the links' events, the control
  // thread's tasks, then the UI tasks they posted. A task posted to the loop runs in the
  // pass it wakes the loop for, ahead of the events that woke with it: the third one runs
  // after them.
  void Drain() {
    ASSERT_TRUE(testsupport::RunPostedTasks(ui::kThreadMisc, 90s));
    for (int pass = 0; pass < 3; ++pass) devlink::RunOnDeviceLoopAndWait([] {});
    ASSERT_TRUE(testsupport::RunPostedTasks(ui::kThreadControl));
    ASSERT_TRUE(ui_.RunUntilIdle());
  }

  std::vector<ProgressEvent> ProgressOf(const std::string& id) const {
    std::vector<ProgressEvent> events;
    for (const auto& call : page_.page_calls()) {
      if (call.function != "callJavascript") continue;
      const json event = json::parse(call.json_params);
      if (event["name"] != "progressBarUpdate") continue;
      const json data = json::parse(event["data"].get<std::string>());
      if (data["asyncID"] == id) events.push_back({data["fileName"], data["size"], data["progress"]});
    }
    return events;
  }

  // The device's n-th complete file unpacked with 7zz; the marker's text replaced.
  Tree Received(std::size_t n) {
    const std::vector<std::string> files = file_peer_.completed_files();
    if (files.size() <= n) return {{"<nothing received>", ""}};
    const std::string archive = WriteFile(TestDir() + "received.zip", files[n]);
    const std::string target = TestDir() + "received-" + std::to_string(n);
    std::string output;
    EXPECT_EQ(SevenZip(kSystemArchiverPath, TestDir()).Unpack(archive, target, output), 0) << output;
    Tree tree = FilesBelow(target);
    if (tree.contains("_lmdev.bt.txt")) tree["_lmdev.bt.txt"] = "<marker>";
    return tree;
  }

  // How many entries of the device's n-th archive carry this path (7zz's technical listing).
  std::size_t EntriesNamed(std::size_t n, const std::string& path) {
    const std::vector<std::string> files = file_peer_.completed_files();
    if (files.size() <= n) return 0;
    const std::string archive = WriteFile(TestDir() + "listed.zip", files[n]);
    std::string listing;
    EXPECT_EQ(RunProcessHidden({kSystemArchiverPath, "l", "-slt", "-sae", "--", archive}, TestDir(), listing), 0)
        << listing;
    std::size_t count = 0;
    const std::string line = "\nPath = " + path + "\n";
    for (std::size_t at = listing.find(line); at != std::string::npos; at = listing.find(line, at + 1)) ++count;
    return count;
  }

  // Archives in the zip work folder and the empty files that reserved their names.
  std::vector<std::string> ArchivesLeft() const {
    std::vector<std::string> left;
    for (const auto& [path, content] : FilesBelow(zip_work_)) left.push_back(path);
    return left;
  }

  testsupport::UiThread ui_;
  ui::FrameworkThread control_{"kThreadControl", ui::kThreadControl};
  ui::FrameworkThread misc_{"kThreadMisc", ui::kThreadMisc};
  testsupport::FakeCefControl page_;
  std::unique_ptr<eJSRouteCmd> router_;
  const std::string data_ = TestDir() + "Documents/orvane";
  const std::string zip_work_ = TestDir() + "work/zip_tmp";
  DevicePeer data_peer_;
  DevicePeer file_peer_{DevicePeer::Mode::kFile};
};

TEST_F(PushTest, TheDeviceGetsThePackageAndThePageOneAnswerAfterRisingProgress) {
  ConnectDevice();
  Call("pushLocalData", Push({"task.json", "img\\1.png", "task.json"}, DeviceId()), "push");
  EXPECT_EQ(AnswersAfterTheFirst("push"), std::vector<std::string>{R"({"code":0,"error":""})"});
  // The device's TCP took every byte before the answer; the device itself may still be reading.
  ASSERT_TRUE(file_peer_.WaitUntil([&] { return file_peer_.completed_files().size() == 1; }));

  EXPECT_EQ(Received(0), (Tree{{std::string(kApp) + "/1/task.json", kTask},
                               {std::string(kApp) + "/1/img/1.png", "png bytes"},
                               {"_lmdev.bt.txt", "<marker>"}}));
  EXPECT_EQ(EntriesNamed(0, std::string(kApp) + "/1/task.json"), 1u) << "a path given twice is packed once";
  const std::vector<ProgressEvent> progress = ProgressOf("push");
  ASSERT_FALSE(progress.empty());
  const std::string archive = progress.front().file_name;
  EXPECT_TRUE(archive.starts_with(zip_work_ + "/")) << archive;
  for (std::size_t i = 0; i < progress.size(); ++i) {
    EXPECT_EQ(progress[i].file_name, archive);
    EXPECT_EQ(progress[i].size, static_cast<double>(file_peer_.completed_files()[0].size()));
    if (i > 0) {
      EXPECT_GE(progress[i].progress, progress[i - 1].progress);
    }
  }
  EXPECT_EQ(progress.back().progress, 1.0);
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_TRUE(ArchivesLeft().empty());
}

TEST_F(PushTest, ADropHalfWayGoesOnFromWhereTheDeviceStoodWithOneAnswer) {
  const std::string noise = Noise(1536 * 1024);
  WriteFile(Store("big.bin"), noise);
  ConnectDevice();
  file_peer_.CloseAfter(200000, testpeer::Cut::kRst);
  Call("pushLocalData", Push({"big.bin"}, DeviceId()), "push");
  EXPECT_EQ(AnswersAfterTheFirst("push"), std::vector<std::string>{R"({"code":0,"error":""})"});
  ASSERT_TRUE(file_peer_.WaitUntil([&] { return file_peer_.completed_files().size() == 1; }));

  EXPECT_EQ(Received(0)[std::string(kApp) + "/1/big.bin"], noise);
  const auto announced = file_peer_.announcements();
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_EQ(announced[1].connection, 2);
  // Every byte of the archive went out once.
  EXPECT_EQ(file_peer_.raw_bytes_received(), file_peer_.completed_files()[0].size());
  EXPECT_TRUE(ArchivesLeft().empty());
}

// The version folder whole: links round a loop, links out of the data folder, links to
// nothing and the programs' temporary files stay off the device; the rest goes.
TEST_F(PushTest, APushedFolderLeavesOutLinksOutOrRoundAndTemporaryFiles) {
  WriteFile(TestDir() + "outside/secret.txt", "secret");
  fs::create_directory_symlink("..", Store("img/up"));
  fs::create_directory_symlink(".", Store("img/self"));
  fs::create_directory_symlink(TestDir() + "outside", Store("leak"));
  fs::create_symlink("/nonexistent", Store("dang"));
  WriteFile(Store(".lumora-Ab12Cd.tmp"), "half written");
  ConnectDevice();
  Call("pushLocalData", Push({""}, DeviceId()), "push");
  EXPECT_EQ(AnswersAfterTheFirst("push"), std::vector<std::string>{R"({"code":0,"error":""})"});
  // The device's TCP took every byte before the answer; the device itself may still be reading.
  ASSERT_TRUE(file_peer_.WaitUntil([&] { return file_peer_.completed_files().size() == 1; }));
  EXPECT_EQ(Received(0), (Tree{{std::string(kApp) + "/1/task.json", ReadFile(Store("task.json"))},
                               {std::string(kApp) + "/1/img/1.png", "png bytes"},
                               {"_lmdev.bt.txt", "<marker>"}}));
  EXPECT_TRUE(ArchivesLeft().empty());
}

TEST_F(PushTest, RefusalsAnswerAtOnceAndPackNothing) {
  const std::string id = "5551212";
  struct Case {
    std::vector<std::string> paths;
    json answer;
  };
  const Case cases[] = {
      {{"task.json", "nope.txt", "nope.txt"}, {{"error", "miss file"}, {"id", id}, {"miss", {"nope.txt"}}}},
      {{"/etc/hostname", "..\\1\\task.json"},
       {{"error", "miss file"}, {"id", id}, {"miss", {"/etc/hostname", "..\\1\\task.json"}}}},
      {{}, {{"error", "no"}, {"id", id}}},
  };
  const Tree zip_work_before = FilesBelow(zip_work_);
  int n = 0;
  for (const Case& test : cases) {
    const std::string asyncID = "refused-" + std::to_string(++n);
    Call("pushLocalData", Push(test.paths, id), asyncID);
    // At once: the answer is queued before the handler returns.
    ASSERT_TRUE(ui_.PumpUntil([&] { return !AnswersTo(asyncID).empty(); }, 5s));
    EXPECT_EQ(json::parse(AnswersTo(asyncID).front()), test.answer);
    // The request id stays taken.
    Call("pushLocalData", Push({"task.json"}, id), asyncID);
  }
  Drain();
  for (int i = 1; i <= n; ++i) EXPECT_EQ(AnswersTo("refused-" + std::to_string(i)).size(), 1u);
  EXPECT_EQ(FilesBelow(zip_work_), zip_work_before);
}

TEST_F(PushTest, NothingIsAnsweredForADeviceNeverConnected) {
  ConnectDevice();
  Call("pushLocalData", Push({"task.json"}, "12345"), "push");
  Drain();  // packed, and handed to the device manager, which knows no such device
  EXPECT_TRUE(AnswersTo("push").empty());
  EXPECT_TRUE(ProgressOf("push").empty());
  EXPECT_TRUE(file_peer_.announcements().empty());
}

TEST_F(PushTest, AnArchiverFailureAnswersItsOutput) {
  const std::string archiver = WriteFile(TestDir() + kArchiverName, testsupport::HalfArchiveThenFail("disk full", 2));
  chmod(archiver.c_str(), 0755);
  ConnectDevice();
  Call("pushLocalData", Push({"task.json"}, DeviceId()), "push");
  EXPECT_EQ(AnswersAfterTheFirst("push"), std::vector<std::string>{R"({"code":404,"error":"disk full\n"})"});
  EXPECT_TRUE(file_peer_.announcements().empty());
  EXPECT_TRUE(ArchivesLeft().empty());
}

}  // namespace
