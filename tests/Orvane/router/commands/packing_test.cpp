// "buildLocalData" and "buildTrainingData" through the command table with the real 7zz
// and an upload to the local test server: what the uploaded archive holds (unpacked with
// 7zz), the answers, refusals of hostile names, archiver failures, and what is left on
// disk afterwards. Also the router's UnzipTo.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Orvane/packing/seven_zip.h"
#include "Orvane/router/eJSRouteCmd.h"
#include "common/misctools/misctools.h"
#include "common/text/textcodec.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_cef_control.h"
#include "tests/support/http/fake_vendor.h"
#include "tests/support/http/test_http_server.h"
#include "tests/support/fake_archiver.h"
#include "tests/support/test_env.h"
#include "tests/support/ui_thread.h"
#include "platform/unique_fd.h"
#include "toolkit/thread.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::ReadFile;
using testsupport::TestDir;
using testsupport::WriteFile;
using testsupport::FilesBelow;
using Tree = testsupport::FileTree;

constexpr char kApp[] = "com.demo.app";
constexpr char kSuffix[] = "k3Y!";
constexpr char kTask[] = "{\"name\":\"巡检任务\"}";
constexpr char kUploaded[] = R"({"code":200,"error":0,"message":"OK"})";
constexpr char kNotPacked[] = R"({"code":-1,"error":404,"message":""})";

// Each test gets a fresh store at root_/orvane with a sentinel folder beside it that no request
// may change. It also gets a local server that answers 200 on /upload, a running kThreadMisc
// worker that does the packing, and a router whose answers reach page_ as callAsyncJavascript
// calls.
class PackingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_);
    fs::create_directories(zip_work_);
    // keep.txt is a real file outside the data folder, so refusal cases can name it by a relative
    // path and then check that it is unchanged.
    WriteFile(sentinel_ + "/keep.txt", "keep");
    // With "put", uploads go as an HTTP PUT to the UploadToken URL, which server_ records so
    // Uploaded() can unpack them.
    MakeRouter("put");
    server_.Script("/upload", testhttp::Status(200));
    // Commands post their packing to this thread, so it must run before any Send. ASSERT_TRUE
    // stops the test here if it cannot start.
    ASSERT_TRUE(misc_.Start());
  }

  // A router whose "init.ini" names this upload method.
  void MakeRouter(const std::string& upload_method) {
    // The router reads init.ini from TestDir() when it is constructed, so the file is written
    // first. To change the method, a test calls MakeRouter again, which writes the file and builds
    // a new router.
    WriteFile(TestDir() + "init.ini",
              "[misc]\nupload_method=" + upload_method + "\ntask_key_suffix=" + kSuffix + "\n");
    router_ = std::make_unique<eJSRouteCmd>(TestDir());
    router_->context().SetServices(ProcessCommandServices());
    router_->context().SetDataFolders(data_, root_ + "models", root_ + "assets");
    // Archives are built in this folder. LeftOver() expects it to be empty after every command.
    router_->context().SetZipWorkFolder(zip_work_);
  }

  // A packing that hangs (7-Zip reading a FIFO or a device) fails its test instead of
  // hanging it: the worker's 7-Zip is ended until the worker is free.
  void TearDown() override {
    // Tasks on kThreadMisc run in order, so this marker is set only after every earlier packing
    // task has returned. Each 10 s without it adds a failure and kills archiver children. After
    // that the thread can be stopped.
    auto idle = std::make_shared<std::atomic<bool>>(false);
    ui::ThreadManager::PostTask(ui::kThreadMisc, [idle] { *idle = true; });
    while (!testsupport::WaitFor([&] { return idle->load(); }, 10s)) {
      ADD_FAILURE() << "the packing worker still runs";
      testsupport::KillChildrenNamed(kArchiverName);
    }
    misc_.Stop();
  }

  // An empty id becomes "req-1", "req-2", and so on. Only these generated ids advance next_id_,
  // which lets BuildLocalDataRefusals... check every one of them. A given id is passed through
  // unchanged so tests can reuse it.
  std::string Send(const char* command, const json& param, std::string id = {}) {
    if (id.empty()) id = "req-" + std::to_string(++next_id_);
    // A missing handler is recorded as a failure, but the id is still returned, so a later
    // AnswerTo gives "<no answer>" instead of crashing.
    const CommandHandler* handler = router_->FindHandler(command);
    EXPECT_NE(handler, nullptr) << command;
    // The handler is called directly, with page_ as the calling page. Its answers come back as
    // page_ calls, not as a return value.
    if (handler) (*handler)(PageCall(*router_, &page_, id, ""), param.dump());
    return id;
  }

  // The "data" of every answer the page got for the id, so far.
  std::vector<std::string> AnswersTo(const std::string& id) const {
    // Every call page_ has logged is parsed again on each use, and the answers are kept in arrival
    // order. The vector's size shows how many times one id was answered.
    std::vector<std::string> answers;
    for (const auto& call : page_.page_calls()) {
      const json wire = json::parse(call.json_params);
      if (call.function == "callAsyncJavascript" && wire["asyncID"] == id) answers.push_back(wire["data"]);
    }
    return answers;
  }

  std::string AnswerTo(const std::string& id) {
    // Answers reach page_ through the UI thread, so that thread is pumped for up to 60 s. "<no
    // answer>" makes the following EXPECT_EQ fail with a readable value.
    if (!ui_.PumpUntil([&] { return !AnswersTo(id).empty(); }, 60s)) return "<no answer>";
    return AnswersTo(id).front();
  }

  std::string Call(const char* command, const json& param) { return AnswerTo(Send(command, param)); }

  // Waits until every task posted to "kThreadMisc" so far has run.
  void WaitForIdleWorker() {
    // This is the same ordering trick as TearDown, but it fails the test after 60 s instead of
    // killing children.
    auto done = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(ui::ThreadManager::PostTask(ui::kThreadMisc, [done] { *done = true; }));
    ASSERT_TRUE(testsupport::WaitFor([&] { return done->load(); }, 60s));
  }

  // localPaths and fileNames are parallel arrays, and a length mismatch is refused with error 2.
  // The %2F in the token URL lets the first test check that the upload target is sent exactly as
  // given.
  json BuildRequest(const std::vector<std::string>& paths, const std::vector<std::string>& names,
                    const std::string& appID = kApp, int version = 2) const {
    return {{"appID", appID},
            {"version", version},
            {"localPaths", paths},
            {"fileNames", names},
            {"sign", {{"UploadToken", server_.Url("/upload?token=t%2Fx")}}}};
  }
  json TrainingRequest(const std::string& folder, const std::string& name) const {
    // localDir may be absolute or relative to the data folder, and an empty fileName is accepted
    // (see BuildTrainingDataPacksTheFolderWhole...).
    return {{"localDir", folder}, {"fileName", name}, {"sign", {{"UploadToken", server_.Url("/upload")}}}};
  }

  // The n-th uploaded archive unpacked with 7zz; the marker's time stamp checked and
  // replaced by "<time>".
  Tree Uploaded(std::size_t n) {
    // Each call overwrites uploaded.zip but unpacks into its own uploaded-n folder, so earlier
    // results stay readable.
    const std::vector<testhttp::Request> uploads = server_.Requests("/upload");
    // A one-entry tree instead of an empty one makes a missing upload fail every comparison,
    // including one against an empty expected tree.
    if (uploads.size() <= n) return {{"<no upload>", ""}};
    EXPECT_EQ(uploads[n].method, "PUT");
    const std::string archive = WriteFile(TestDir() + "uploaded.zip", uploads[n].body);
    const std::string target = TestDir() + "uploaded-" + std::to_string(n);
    std::string output;
    EXPECT_EQ(SevenZip(kSystemArchiverPath, TestDir()).Unpack(archive, target, output), 0) << output;
    Tree files = FilesBelow(target);
    // Only buildLocalData archives carry this marker; the training trees expected below have none.
    // Its content must look like a date and a time with one to three fractional digits, and it is
    // then replaced so expected trees can be written without the clock.
    if (files.contains("_lmdev.bt.txt")) {
      EXPECT_TRUE(std::regex_match(files["_lmdev.bt.txt"], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{1,3})")));
      files["_lmdev.bt.txt"] = "<time>";
    }
    return files;
  }

  // One package request and the files its upload must hold.
  struct UploadCase {
    const char* command;
    json request;
    // These are the archive entries as Uploaded() returns them, so "_lmdev.bt.txt" is written as
    // "<time>".
    Tree uploaded;
  };

  // Sends each request in turn: each is uploaded with exactly its files, and packing leaves
  // nothing behind.
  void ExpectUploads(const std::vector<UploadCase>& cases) {
    // n pairs the i-th case with the i-th recorded upload, so every case must upload exactly once.
    // A refusal would shift all later comparisons.
    std::size_t n = 0;
    for (const UploadCase& c : cases) {
      EXPECT_EQ(Call(c.command, c.request), kUploaded) << c.request.dump();
      EXPECT_EQ(Uploaded(n++), c.uploaded) << c.request.dump();
    }
    // This is checked once after all cases, so a leftover from any case shows up here.
    EXPECT_EQ(LeftOver(), std::vector<std::string>{});
  }

  // An archiver of the test's own beside the program, in place of the system's.
  void ReplaceArchiver(const std::string& script) {
    // An archiver beside the program is preferred over the system one, as UnzipTo's test shows.
    // Being written into TestDir() makes it the one the router runs. Without mode 0755 it could
    // not be executed.
    const std::string path = WriteFile(TestDir() + kArchiverName, script);
    chmod(path.c_str(), 0755);
  }

  // Whatever was left of packing: archives in the zip work folder and the empty files that
  // reserved their names, list files in the data folder, and anything but the build marker
  // in the temporary folder (once the staging folders, which go after the answer, had
  // time to go).
  std::vector<std::string> LeftOver() const {
    // Staging folders whose names start with "pack" are removed after the answer is sent, so this
    // waits up to 30 s for them. The wait's result is ignored: any that stay are listed below as
    // "temp:" entries.
    testsupport::WaitFor(
        [] {
          for (const auto& entry : fs::directory_iterator(GetTempDirectory())) {
            if (entry.path().filename().string().starts_with("pack")) return false;
          }
          return true;
        },
        30s);
    std::vector<std::string> left;
    for (const auto& [path, content] : FilesBelow(zip_work_)) left.push_back("zip work: " + path);
    // Only the top level of the data folder is searched for list files.
    for (const auto& entry : fs::directory_iterator(data_)) {
      if (entry.path().string().ends_with("_list.txt")) left.push_back("list: " + entry.path().string());
    }
    for (const auto& entry : fs::directory_iterator(GetTempDirectory())) {
      // The build marker is the only file allowed to stay in the temporary folder (see the first
      // test's last check).
      if (entry.path().filename() != "_lmdev.bt.txt") left.push_back("temp: " + entry.path().string());
    }
    return left;
  }

  std::string Store(const std::string& relative) const { return data_ + "/" + relative; }

  // The data folder and the sentinel sit side by side under root_, so FilesBelow(root_) covers
  // both, and "../" names in a request can reach the sentinel.
  const std::string root_ = TestDir() + "root/";
  const std::string data_ = root_ + "orvane";
  const std::string sentinel_ = root_ + "sentinel";
  // This lies outside root_, so archives being built never show up in the root_ snapshots that
  // tests compare.
  const std::string zip_work_ = TestDir() + "work/zip_tmp";
  testhttp::Server server_;
  testsupport::UiThread ui_;
  testsupport::FakeCefControl page_;
  std::unique_ptr<eJSRouteCmd> router_;
  // The worker that runs packing and other store tasks. It is started in SetUp and stopped in
  // TearDown once it is idle.
  ui::FrameworkThread misc_{"kThreadMisc", ui::kThreadMisc};
  int next_id_ = 0;
};

TEST_F(PackingTest, BuildLocalDataUploadsOneArchiveOfTheListedFilesAndLeavesNothingBehind) {
  WriteFile(Store("com.demo.app/2/a.json"), "{\"a\":1}");
  WriteFile(Store("com.demo.app/2/img/b.png"), "png bytes");
  // The store keeps the task file AES-encrypted under the key kApp+kSuffix, the same key
  // init.ini's suffix gives the router.
  WriteFile(Store("com.demo.app/2/task.json"), AesEcbEncryptToBase64(kTask, std::string(kApp) + kSuffix));
  const std::string picture = WriteFile(TestDir() + "pics/x.png", "outside picture");
  const Tree store = FilesBelow(data_);

  // The backslash path is read as img/b.png. The outside picture, named " cover\t", lands at the
  // archive root as cover.png, trimmed and with its source extension. The second a.json adds no
  // entry of its own, even with a name given.
  const json request =
      BuildRequest({"a.json", "img\\b.png", "task.json", picture, "a.json"}, {"", "", "", " cover\t", "again"});
  EXPECT_EQ(Call("buildLocalData", request), kUploaded);

  ASSERT_EQ(server_.Requests("/upload").size(), 1u);
  EXPECT_EQ(server_.Requests("/upload")[0].target, "/upload?token=t%2Fx");
  const Tree expected = {{"com.demo.app/2/a.json", "{\"a\":1}"},
                         {"com.demo.app/2/img/b.png", "png bytes"},
                         {"com.demo.app/2/task.json", kTask},
                         {"cover.png", "outside picture"},
                         {"_lmdev.bt.txt", "<time>"}};
  EXPECT_EQ(Uploaded(0), expected);
  EXPECT_EQ(FilesBelow(data_), store) << "the store, its encrypted task file included, byte for byte";
  EXPECT_EQ(LeftOver(), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(GetTempDirectory() + "_lmdev.bt.txt"));
}

TEST_F(PackingTest, BuildLocalDataWithoutFilesPacksThePlaceholder) {
  // The version folder exists but is empty, so an empty request packs a placeholder inside it.
  fs::create_directories(Store("com.demo.app/2"));
  EXPECT_EQ(Call("buildLocalData", BuildRequest({}, {})), kUploaded);
  const Tree expected = {{"com.demo.app/2/_dummy.txt", ""}, {"_lmdev.bt.txt", "<time>"}};
  EXPECT_EQ(Uploaded(0), expected);

  // Without the version folder there is nothing to put it in.
  EXPECT_EQ(Call("buildLocalData", BuildRequest({}, {}, kApp, 3)), R"({"error":1,"fileList":["_dummy.txt"]})");
  // For version 3 the folder is missing, so the answer lists the placeholder as not found, and no
  // folder is created to hold it.
  EXPECT_FALSE(fs::exists(Store("com.demo.app/3")));
}

TEST_F(PackingTest, BuildLocalDataRefusalsAnswerAtOnceAndKeepTheirRequestId) {
  WriteFile(Store("com.demo.app/2/a.json"), "a");
  // zzA exists so the "zz*" case can show that a pattern is not expanded to match it.
  WriteFile(Store("com.demo.app/2/zzA"), "no wildcard match");
  WriteFile(Store("x/2/a.json"), "a");
  fs::create_directories(TestDir() + "pics");
  // Files that exist, under names 7-Zip would read back as another file from a list line.
  WriteFile(Store("com.demo.app/2/ a.json"), "blank");
  WriteFile(Store("com.demo.app/2/\"a.json\""), "quoted");
  WriteFile(Store("com.demo.app/2/a.json\r\n/etc/hostname"), "line break");
  // A version folder outside the data folder, where a placeholder must not appear.
  fs::create_directories(sentinel_ + "/2");
  const Tree before = FilesBelow(root_);
  struct Case {
    json request;
    std::string answer;
  };
  // The cases are: a length mismatch and missing names (error 2); only the missing entries listed
  // (error 1); an appID leading to the sentinel, where "2" exists but no placeholder is made; a
  // folder path; and names that exist as files yet are refused as written.
  const Case cases[] = {
      {BuildRequest({"a.json"}, {"", "extra"}), R"({"error":2})"},
      {BuildRequest({"a.json"}, {}), R"({"error":2})"},
      {BuildRequest({"a.json", "missing.json", "/nonexistent/x.png"}, {"", "", ""}),
       R"({"error":1,"fileList":["missing.json","/nonexistent/x.png"]})"},
      {BuildRequest({}, {}, "../sentinel"), R"({"error":1,"fileList":["_dummy.txt"]})"},
      {BuildRequest({"a.json", TestDir() + "pics"}, {"", ""}, "../x"),
       R"({"error":1,"fileList":["a.json",")" + TestDir() + R"(pics"]})"},
      {BuildRequest({"../../sentinel/keep.txt", "zz*", "a.json\r\n/etc/hostname", " a.json", "\"a.json\"", "-sdel",
                     "@/etc/hostname"},
                    {"", "", "", "", "", "", ""}),
       R"({"error":1,"fileList":["../../sentinel/keep.txt","zz*","a.json\r\n/etc/hostname"," a.json","\"a.json\"",)"
       R"("-sdel","@/etc/hostname"]})"},
  };
  for (const Case& c : cases) {
    const std::string id = Send("buildLocalData", c.request);
    EXPECT_EQ(AnswerTo(id), c.answer) << c.request.dump();
    // The same id with a request that would be packed: ignored.
    Send("buildLocalData", BuildRequest({"a.json"}, {""}), id);
  }
  WaitForIdleWorker();
  ASSERT_TRUE(ui_.RunUntilIdle());
  // Each generated id has exactly one answer. Together with the empty request log, this shows that
  // every resend after a refusal produced neither an answer nor an upload.
  for (int id = 1; id <= next_id_; ++id) EXPECT_EQ(AnswersTo("req-" + std::to_string(id)).size(), 1u) << id;
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_EQ(FilesBelow(root_), before);
  EXPECT_EQ(LeftOver(), std::vector<std::string>{});
}

TEST_F(PackingTest, RequestIdIsIgnoredWhilePendingAndFreeAgainOnceAnswered) {
  WriteFile(Store("com.demo.app/2/a.json"), "a");
  // Hold the worker until both calls are in.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // This task blocks kThreadMisc until release is set, so both Sends reach the router while the
  // first is still pending.
  ui::ThreadManager::PostTask(ui::kThreadMisc, [released] { released.wait(); });
  Send("buildLocalData", BuildRequest({"a.json"}, {""}), "same");
  // A different command under the same pending id is ignored too: one answer and one upload in
  // all.
  Send("buildTrainingData", TrainingRequest(TestDir(), ""), "same");
  release.set_value();
  EXPECT_EQ(AnswerTo("same"), kUploaded);
  WaitForIdleWorker();
  ASSERT_TRUE(ui_.RunUntilIdle());
  EXPECT_EQ(AnswersTo("same").size(), 1u);
  EXPECT_EQ(server_.Requests("/upload").size(), 1u);

  // After the answer the id is free again, and this request gets a second answer.
  Send("buildLocalData", BuildRequest({"a.json"}, {""}), "same");
  EXPECT_TRUE(ui_.PumpUntil([&] { return AnswersTo("same").size() == 2; }, 60s));
}

TEST_F(PackingTest, ArchiverFailuresAnswer404WithItsOutputAndUploadNothing) {
  WriteFile(Store("com.demo.app/2/a.json"), "a");
  WriteFile(TestDir() + "set/x.txt", "x");
  struct Case {
    std::string archiver;
    const char* answer;
  };
  // The cases are a script that exec cannot start, which answers like kNotPacked with an empty
  // message, and the HalfArchiveThenFail script, whose printed line comes back as the message.
  // Both commands must answer the same way for each archiver.
  const Case cases[] = {
      // Present but unable to start: as if there were none.
      {"#!/nonexistent/interpreter\n", kNotPacked},
      {testsupport::HalfArchiveThenFail("WARNING: file changed", 1),
       R"({"code":-1,"error":404,"message":"WARNING: file changed\n"})"},
  };
  for (const Case& c : cases) {
    ReplaceArchiver(c.archiver);
    EXPECT_EQ(Call("buildLocalData", BuildRequest({"a.json"}, {""})), c.answer);
    EXPECT_EQ(Call("buildTrainingData", TrainingRequest(TestDir() + "set", "set.zip")), c.answer);
    EXPECT_EQ(LeftOver(), std::vector<std::string>{});
  }
  EXPECT_TRUE(server_.Requests().empty());
  // The store file is still intact after both failing archivers.
  EXPECT_EQ(ReadFile(Store("com.demo.app/2/a.json")), "a");
}

TEST_F(PackingTest, UploadOutcomeIsTheAnswerAndTheArchiveGoesEitherWay) {
  WriteFile(Store("com.demo.app/2/a.json"), "a");
  // The answer carries the server's status and its reason text, with error 0. The archive is still
  // removed, as LeftOver() checks.
  server_.Script("/upload", testhttp::Status(403));
  EXPECT_EQ(Call("buildLocalData", BuildRequest({"a.json"}, {""})), R"({"code":403,"error":0,"message":"Forbidden"})");
  EXPECT_EQ(server_.Requests("/upload").size(), 1u);
  EXPECT_EQ(LeftOver(), std::vector<std::string>{});
}

TEST_F(PackingTest, OnlyTheExactMethodDefaultUploadsToTheVendor) {
  WriteFile(TestDir() + "set1/a.txt", "a");
  // The fake vendor accepts only this token. The upload must hand it over with the sign's Domain
  // and FilePath.
  const std::string token = testhttp::MakeUploadToken("bucket-a:pkg/set1.zip");
  testhttp::FakeVendor vendor(token);
  const json request = {
      {"localDir", TestDir() + "set1"},
      {"fileName", "set1.zip"},
      {"sign", {{"Domain", vendor.Host()}, {"UploadToken", token}, {"FilePath", "pkg/set1.zip"}}}};

  MakeRouter("default");
  EXPECT_EQ(Call("buildTrainingData", request), kUploaded);
  ASSERT_EQ(vendor.Objects().size(), 1u);
  EXPECT_EQ(vendor.Objects()[0].key, "pkg/set1.zip");
  // The first four bytes are the ZIP local file header signature, so the vendor got a zip and not
  // the folder.
  EXPECT_EQ(vendor.Objects()[0].bytes.substr(0, 4), std::string("PK\x03\x04"));
  EXPECT_TRUE(server_.Requests().empty());

  // Any other text, even one that differs only in case, is the PUT to the token's URL.
  MakeRouter("Default");
  // The same request with a local token URL, so the PUT can be unpacked. The training archive's
  // root is the folder's own name.
  json put = request;
  put["sign"]["UploadToken"] = server_.Url("/upload");
  EXPECT_EQ(Call("buildTrainingData", put), kUploaded);
  EXPECT_EQ(Uploaded(0), (Tree{{"set1/a.txt", "a"}}));
  // The vendor still holds only the first object.
  EXPECT_EQ(vendor.Objects().size(), 1u);
}

// The uploads are the context's: a stand-in gets the sign's fields and the archive, which
// is there while it uploads and gone afterwards; its result is the answer.
TEST_F(PackingTest, TheUploadIsTheContextsAndItsResultIsTheAnswer) {
  WriteFile(Store("com.demo.app/2/a.json"), "a");
  std::mutex mutex;
  std::vector<std::string> seen;
  const auto record = [&](const std::string& upload, const std::string& path) {
    const std::string bytes = ReadFile(path);
    std::lock_guard lock(mutex);
    seen.push_back(upload + (bytes.starts_with("PK\x03\x04") ? " zip" : " no zip"));
  };
  json request = BuildRequest({"a.json"}, {""});
  request["sign"] = {{"Domain", "up.example"}, {"UploadToken", "token-1"}, {"FilePath", "pkg/k.zip"}};
  const struct {
    const char* method;
    const char* answer;
    const char* upload;
  } cases[] = {
      {"default", R"({"code":201,"error":0,"message":"vendor stand-in"})", "vendor up.example token-1 pkg/k.zip zip"},
      {"put", R"({"code":-1,"error":0,"message":"put stand-in"})", "put token-1 zip"},
  };
  for (const auto& c : cases) {
    MakeRouter(c.method);
    CommandServices services = ProcessCommandServices();
    services.vendor_upload = [&](const std::string& domain, const std::string& token, const std::string& key,
                                 const std::string& path, std::stop_token) {
      record("vendor " + domain + " " + token + " " + key, path);
      // The answer's code comes from this result's number and its message from the text; error
      // stays 0 in both cases.
      return UploadResult{"vendor stand-in", 201};
    };
    services.put_upload = [&](const std::string& url, const std::string& path, std::stop_token) {
      record("put " + url, path);
      return UploadResult{"put stand-in", -1};
    };
    // Set after MakeRouter, since MakeRouter installs the real services again.
    router_->context().SetServices(std::move(services));
    EXPECT_EQ(Call("buildLocalData", request), c.answer) << c.method;
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, std::vector<std::string>{c.upload}) << c.method;
    seen.clear();
  }
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_EQ(LeftOver(), std::vector<std::string>{});
}

TEST_F(PackingTest, BuildTrainingDataPacksTheFolderWholeAndRefusesWhatItCannotFind) {
  WriteFile(TestDir() + "train/set1/img/a.png", "a");
  WriteFile(Store("-sdel/b.txt"), "b");
  WriteFile(Store("@/etc/c.txt"), "c");
  WriteFile(sentinel_ + "/d.txt", "d");
  struct Case {
    std::string folder;
    std::string name;
    Tree uploaded;  // empty: refused
  };
  // An absolute folder's entries start at its last name. A relative one is taken inside the data
  // folder and keeps that path, so "-sdel" and "@/etc" are plain folder names. Paths out of the
  // data folder, missing folders, files and archive names with folders in them are refused.
  const Case cases[] = {
      {TestDir() + "train/set1", "set1.zip", {{"set1/img/a.png", "a"}}},
      {TestDir() + "train\\set1", "", {{"set1/img/a.png", "a"}}},
      {"-sdel", "x.zip", {{"-sdel/b.txt", "b"}}},
      {"@/etc", "", {{"@/etc/c.txt", "c"}}},
      {"@/etc/hostname", "", {}},
      {"../sentinel", "", {}},
      {TestDir() + "train/missing", "set1.zip", {}},
      {TestDir() + "train/set1/img/a.png", "", {}},
      {TestDir() + "train/set1", "../set1.zip", {}},
      {TestDir() + "train/set1", "a/b.zip", {}},
  };
  std::size_t uploads = 0;
  for (const Case& c : cases) {
    const std::string answer = Call("buildTrainingData", TrainingRequest(c.folder, c.name));
    if (c.uploaded.empty()) {
      EXPECT_EQ(answer, kNotPacked) << c.folder << " " << c.name;
      EXPECT_EQ(server_.Requests("/upload").size(), uploads) << c.folder;
    } else {
      EXPECT_EQ(answer, kUploaded) << c.folder;
      EXPECT_EQ(Uploaded(uploads++), c.uploaded) << c.folder;
    }
  }
  // "-sdel" was packed as a folder name, and b.txt still exists.
  EXPECT_EQ(ReadFile(Store("-sdel/b.txt")), "b") << "packed, not deleted";
  EXPECT_EQ(LeftOver(), std::vector<std::string>{});
}

TEST_F(PackingTest, SpecialFilesCountAsMissingAndAreLeftOutOfFolders) {
  WriteFile(Store("com.demo.app/2/a.json"), "a");
  const std::string pipe = TestDir() + "pipe.png";
  // FIFOs and links to a device, listed by relative or absolute path, are answered as missing
  // rather than opened.
  ASSERT_EQ(mkfifo(Store("com.demo.app/2/p.json").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", Store("com.demo.app/2/zero.json"));
  WriteFile(TestDir() + "train/set/x.txt", "x");
  // Inside a training folder the FIFO and the device link are left out, and only x.txt is packed.
  ASSERT_EQ(mkfifo((TestDir() + "train/set/f.txt").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", TestDir() + "train/set/zero.txt");
  struct Case {
    json request;
    std::string answer;
  };
  const Case cases[] = {
      {BuildRequest({"a.json", "/dev/zero"}, {"", ""}), R"({"error":1,"fileList":["/dev/zero"]})"},
      {BuildRequest({"p.json", "a.json"}, {"", ""}), R"({"error":1,"fileList":["p.json"]})"},
      {BuildRequest({pipe}, {"cover"}), R"({"error":1,"fileList":[")" + pipe + R"("]})"},
      {BuildRequest({"zero.json"}, {""}), R"({"error":1,"fileList":["zero.json"]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(AnswerTo(Send("buildLocalData", c.request)), c.answer) << c.request.dump();
  EXPECT_TRUE(server_.Requests().empty());

  EXPECT_EQ(Call("buildTrainingData", TrainingRequest(TestDir() + "train/set", "set.zip")), kUploaded);
  EXPECT_EQ(Uploaded(0), (Tree{{"set/x.txt", "x"}}));
  // The worker answers what comes after.
  EXPECT_EQ(Call("buildLocalData", BuildRequest({"a.json"}, {""})), kUploaded);
}

TEST_F(PackingTest, EveryEntryKeepsItsPathRelativeToTheDataFolder) {
  WriteFile(Store("com.demo.app/2/a.json"), "a");
  WriteFile(Store("com.demo.app/2/img/b.png"), "b");
  const std::string task = WriteFile(Store("com.demo.app/2/task.json"),
                                     AesEcbEncryptToBase64(kTask, std::string(kApp) + kSuffix));
  WriteFile(Store("com.demo.app/2/noext"), "n");
  WriteFile(Store("com.other/1/secret.txt"), "another application's");
  WriteFile(Store("models/m/x.txt"), "x");
  // Duplicate paths after "./" is removed give one entry. A listed task.json is packed decrypted,
  // while the whole version folder (path "") packs it as stored. Neither com.other nor models is
  // pulled in.
  ExpectUploads({
      {"buildLocalData",
       BuildRequest({"img/./b.png", "./task.json", "img/b.png"}, {"", "", ""}),
       {{"com.demo.app/2/img/b.png", "b"}, {"com.demo.app/2/task.json", kTask}, {"_lmdev.bt.txt", "<time>"}}},
      // The whole version folder, the task file as it is stored.
      {"buildLocalData",
       BuildRequest({""}, {""}),
       {{"com.demo.app/2/a.json", "a"},
        {"com.demo.app/2/img/b.png", "b"},
        {"com.demo.app/2/noext", "n"},
        {"com.demo.app/2/task.json", ReadFile(task)},
        {"_lmdev.bt.txt", "<time>"}}},
      // A line break in a copy name must not add lines to the list.
      {"buildLocalData", BuildRequest({"noext"}, {"..\ncom.other"}), {{"_lmdev.bt.txt", "<time>"}}},
      {"buildTrainingData", TrainingRequest("models/./m", ""), {{"models/m/x.txt", "x"}}},
  });
}

TEST_F(PackingTest, TaskFileThatCannotBeStagedFailsThePackage) {
  // The plain text is 200 KiB, past the 64 KiB file limit set below, so the decrypted copy cannot
  // be written. The encrypted store file is written before the limit.
  const std::string plain = "{\"rows\":\"" + std::string(200 * 1024, 'r') + "\"}";
  WriteFile(Store("com.demo.app/2/task.json"), AesEcbEncryptToBase64(plain, std::string(kApp) + kSuffix));
  WriteFile(Store("com.demo.app/2/a.json"), "a");
  const Tree store = FilesBelow(data_);
  // No file of the process may grow past 64 KiB (a full temporary folder for the plain text).
  rlimit old_limit {};
  getrlimit(RLIMIT_FSIZE, &old_limit);
  const rlimit small = {64 * 1024, old_limit.rlim_max};
  // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the test
  // process.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string answer = Call("buildLocalData", BuildRequest({"a.json", "task.json"}, {"", ""}));
  // The limit and the handler are restored right after the call, before any EXPECT and before
  // TearDown runs.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  // The message names the task file by its path in the data folder.
  EXPECT_EQ(answer, R"({"code":-1,"error":404,"message":"cannot stage the task file com.demo.app/2/task.json"})");
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_EQ(FilesBelow(data_), store);
  EXPECT_EQ(LeftOver(), std::vector<std::string>{});
}

// Links that lead back up the tree: 7-Zip would follow them round and round and hold the
// worker; the request is answered, and so is the store's next request on the same worker.
TEST_F(PackingTest, LinksRoundALoopAreLeftOutAndTheWorkerAnswersWhatComesAfter) {
  WriteFile(Store("com.demo.app/2/a.json"), "a");
  WriteFile(Store("com.demo.app/2/sub/b.txt"), "b");
  // "up" leads to the version folder and "self" to sub itself, so following them would never end.
  // Both are absent from the upload.
  fs::create_directory_symlink("..", Store("com.demo.app/2/sub/up"));
  fs::create_directory_symlink(".", Store("com.demo.app/2/sub/self"));
  WriteFile(TestDir() + "train/set/sub/x.txt", "x");
  fs::create_directory_symlink("..", TestDir() + "train/set/sub/up");
  fs::create_directory_symlink(".", TestDir() + "train/set/sub/self");
  WriteFile(Store("com.demo.app/3/README"), "abc");

  const std::string package = Send("buildLocalData", BuildRequest({""}, {""}));
  const std::string training = Send("buildTrainingData", TrainingRequest(TestDir() + "train/set", ""));
  // This get is sent after both packings on the same worker. Its answer within 30 s shows the
  // packings did not stall it.
  const std::string get =
      Send("setLocalData", {{"type", "get"}, {"appID", kApp}, {"version", 3}, {"fileName", "README"}});
  ASSERT_TRUE(ui_.PumpUntil([&] { return !AnswersTo(get).empty(); }, 30s)) << "the worker is still packing";
  EXPECT_EQ(AnswersTo(get).front(), R"({"fileRow":"YWJj"})");
  EXPECT_EQ(AnswerTo(package), kUploaded);
  EXPECT_EQ(AnswerTo(training), kUploaded);
  EXPECT_EQ(Uploaded(0), (Tree{{"com.demo.app/2/a.json", "a"},
                               {"com.demo.app/2/sub/b.txt", "b"},
                               {"_lmdev.bt.txt", "<time>"}}));
  EXPECT_EQ(Uploaded(1), (Tree{{"set/sub/x.txt", "x"}}));
  EXPECT_EQ(LeftOver(), std::vector<std::string>{});
}

// Inside a packed folder a link is followed only to a place inside the data folder (inside
// the folder itself for "buildTrainingData"); links out, links to nothing and the programs'
// temporary files are left out and the rest goes out.
TEST_F(PackingTest, LinksStayInsideTheirFolderAndDanglingLinksAndTemporaryFilesAreLeftOut) {
  WriteFile(Store("com.demo.app/2/a.json"), "a");
  WriteFile(Store("com.demo.app/2/img/b.png"), "b");
  // Hidden files of this form ending in .tmp are left out. The hidden notes file with another
  // ending is packed.
  WriteFile(Store("com.demo.app/2/.lumora-Ab12Cd.tmp"), "half written");
  WriteFile(Store("com.demo.app/2/img/.lumora-notes.txt"), "the page's own");
  WriteFile(Store("com.other/1/shared/s.txt"), "shared");
  // These links resolve inside the data folder, so their targets are packed under the link's name.
  // The links to the sentinel, the dangling ones, "s?b" and the loop pair are left out.
  fs::create_directory_symlink("../../com.other/1/shared", Store("com.demo.app/2/shared"));
  fs::create_symlink("../../com.other/1/shared/s.txt", Store("com.demo.app/2/s.txt"));
  fs::create_directory_symlink(sentinel_, Store("com.demo.app/2/leak"));
  fs::create_symlink(sentinel_ + "/keep.txt", Store("com.demo.app/2/leak.txt"));
  fs::create_symlink("/nonexistent", Store("com.demo.app/2/dang"));
  fs::create_symlink("/nonexistent", Store("com.demo.app/2/s?b"));
  fs::create_symlink("loop2", Store("com.demo.app/2/loop1"));
  fs::create_symlink("loop1", Store("com.demo.app/2/loop2"));
  WriteFile(TestDir() + "train/set/x.txt", "x");
  WriteFile(TestDir() + "train/set/sub/y.txt", "y");
  WriteFile(TestDir() + "train/set/.lumora-Ef56Gh.tmp", "half written");
  // For a training folder only links inside the folder are followed: "in" gives set/in/y.txt,
  // while "out" into the store is left out.
  fs::create_directory_symlink("sub", TestDir() + "train/set/in");
  fs::create_directory_symlink(data_ + "/com.demo.app/2", TestDir() + "train/set/out");
  fs::create_symlink("/nonexistent", TestDir() + "train/set/dang");
  ExpectUploads({
      {"buildLocalData",
       BuildRequest({""}, {""}),
       {{"com.demo.app/2/a.json", "a"},
        {"com.demo.app/2/img/b.png", "b"},
        {"com.demo.app/2/img/.lumora-notes.txt", "the page's own"},
        {"com.demo.app/2/shared/s.txt", "shared"},
        {"com.demo.app/2/s.txt", "shared"},
        {"_lmdev.bt.txt", "<time>"}}},
      {"buildLocalData",
       BuildRequest({"img", "a.json"}, {"", ""}),
       {{"com.demo.app/2/a.json", "a"},
        {"com.demo.app/2/img/b.png", "b"},
        {"com.demo.app/2/img/.lumora-notes.txt", "the page's own"},
        {"_lmdev.bt.txt", "<time>"}}},
      {"buildTrainingData",
       TrainingRequest(TestDir() + "train/set", ""),
       {{"set/x.txt", "x"}, {"set/sub/y.txt", "y"}, {"set/in/y.txt", "y"}}},
      // A folder of the data folder: its links into the rest of the data folder lead out of it.
      {"buildTrainingData",
       TrainingRequest("com.demo.app/2", ""),
       {{"com.demo.app/2/a.json", "a"},
        {"com.demo.app/2/img/b.png", "b"},
        {"com.demo.app/2/img/.lumora-notes.txt", "the page's own"}}},
  });
}

// A folder whose path is longer than the system takes (25 nested names of 200 bytes): the
// package is not sent without it.
TEST_F(PackingTest, AFolderPastThePathLimitFailsThePackage) {
  WriteFile(Store("com.demo.app/2/a.json"), "a");
  // 25 levels of 200 bytes make a path over 5000 bytes, more than PATH_MAX (4096) on Linux. The
  // folders are therefore built with mkdirat and openat relative to open descriptors.
  const std::string name(200, 'd');
  {
    platform::UniqueFd folder(open(Store("com.demo.app/2").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int depth = 0; depth < 25; ++depth) {
      ASSERT_EQ(mkdirat(folder.get(), name.c_str(), 0700), 0);
      folder = platform::UniqueFd(openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(folder.valid());
    }
    // The temporary UniqueFd creates deep.txt and closes it in the same statement.
    platform::UniqueFd(openat(folder.get(), "deep.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  }
  const json answers[] = {json::parse(Call("buildLocalData", BuildRequest({""}, {""}))),
                          json::parse(Call("buildTrainingData", TrainingRequest("com.demo.app/2", "")))};
  for (const json& answer : answers) {
    EXPECT_EQ(answer["code"], -1) << answer;
    EXPECT_EQ(answer["error"], 404) << answer;
    // Both commands fail with 404, and their message carries the system's text for ENAMETOOLONG.
    EXPECT_NE(answer["message"].get<std::string>().find(std::strerror(ENAMETOOLONG)), std::string::npos) << answer;
  }
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_EQ(LeftOver(), std::vector<std::string>{});
  // The test folder's clean-up goes by whole paths: take the deep folders down from the top.
  platform::UniqueFd folder(open(Store("com.demo.app/2").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Each parent's descriptor is kept open, so every rmdir is a short name relative to an open
  // folder. They are removed from the deepest up.
  std::vector<platform::UniqueFd> chain;
  for (int depth = 0; depth < 25; ++depth) {
    chain.push_back(std::move(folder));
    folder = platform::UniqueFd(openat(chain.back().get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  unlinkat(folder.get(), "deep.txt", 0);
  while (!chain.empty()) {
    unlinkat(chain.back().get(), name.c_str(), AT_REMOVEDIR);
    chain.pop_back();
  }
}

// 7-Zip ended from outside while it packs (SIGKILL, as the out-of-memory killer sends):
// its half archive is no package. Each command answers its failure and uploads nothing.
TEST_F(PackingTest, SevenZipKilledFromOutsideFailsThePackageAndUploadsNothing) {
  // A sparse file of 64 GiB keeps 7-Zip busy far longer than the test waits.
  fs::resize_file(WriteFile(Store("com.demo.app/2/big.bin"), ""), 64ull << 30);
  const std::pair<const char*, json> cases[] = {
      {"buildLocalData", BuildRequest({"big.bin"}, {""})},
      {"buildTrainingData", TrainingRequest("com.demo.app/2", "set.zip")},
  };
  // Each command is killed before the next is sent, so one kill always hits the archiver of the
  // current command.
  for (const auto& [command, request] : cases) {
    const std::string id = Send(command, request);
    // WaitFor polls until at least one child is killed. This also waits for 7-Zip to start.
    EXPECT_TRUE(testsupport::WaitFor([] { return testsupport::KillChildrenNamed(kArchiverName) > 0; }, 30s))
        << command << ": 7-Zip did not start";
    // With exceptions off, a non-JSON answer such as "<no answer>" does not throw here.
    const json answer = json::parse(AnswerTo(id), nullptr, false);
    EXPECT_EQ(answer.value("code", 0), -1) << command << ": " << answer;
    EXPECT_EQ(answer.value("error", 0), 404) << command << ": " << answer;
  }
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_EQ(LeftOver(), std::vector<std::string>{});
}

TEST(UnzipTo, RunsTheArchiverBesideTheProgramElseTheSystemsInTheDataFolder) {
  const std::string data = TestDir() + "orvane";
  // No archiver has been written beside the program yet, so the first UnzipTo uses the system one.
  eJSRouteCmd router(TestDir());
  router.context().SetServices(ProcessCommandServices());
  router.context().SetDataFolders(data, TestDir() + "models", TestDir() + "assets");
  WriteFile(data + "/src/a.txt", "a");
  const std::string archive = TestDir() + "a.tmp";
  std::string output;
  // The archive is packed from data/src holding only a.txt, and the .tmp ending shows UnzipTo does
  // not go by extension.
  ASSERT_EQ(SevenZip(kSystemArchiverPath, data + "/src").Pack(archive, {"a.txt"}, output), 0) << output;

  // The relative target "unpacked" is resolved inside the data folder.
  EXPECT_EQ(router.context().UnzipTo(archive, "unpacked", output), 0) << output;
  EXPECT_EQ(ReadFile(data + "/unpacked/a.txt"), "a");

  // This script prints its working folder and arguments and exits with 3, so the call is seen
  // exactly as it ran.
  const std::string beside = WriteFile(TestDir() + kArchiverName, "#!/bin/sh\necho \"$PWD $*\"\nexit 3\n");
  chmod(beside.c_str(), 0755);
  output.clear();
  EXPECT_EQ(router.context().UnzipTo(archive, "unpacked", output), 3);
  // The archiver runs in the canonical data folder, with the extract switches first and the
  // archive path after "--". Its exit code, 3, is passed through as UnzipTo's result.
  EXPECT_EQ(output, fs::canonical(data).string() + " x -aoa -ounpacked -spd -sccUTF-8 -bd -y -- " + archive + "\n");
}

}  // namespace
