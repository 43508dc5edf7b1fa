// Data downloads against the local HTTP server, through the command table as the page
// calls them: archives written by minizip, unpacked by the real 7-Zip, transfers run by
// the process's HTTP client, completions on a real "kThreadNetwork".

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "Orvane/store/local_data_files.h"
#include "Orvane/store/task_file_key.h"
#include "common/logging/logging.h"
#include "tests/Orvane/router/commands/local_data_fixture.h"
#include "tests/common/xUnzip/zip_writer.h"
#include "tests/support/child_process.h"
#include "tests/support/http/test_http_server.h"

namespace {

using localdata::Exists;
using localdata::OpensslDecrypt;
using localdata::Snapshot;
using nlohmann::json;
using testsupport::ReadFile;
using testsupport::TestDir;
using testsupport::WriteFile;
using namespace std::chrono_literals;

constexpr char kSuffix[] = "k3Y!";
// Staging() puts this name under the cache Temp folder; every test that downloads expects that
// folder to be empty once the answer has come, whether the download succeeded or failed.
constexpr char kStagingName[] = "64477803-FBE6-4513-8500-9298DB2358D1";

// One "progressBarUpdate" event as the page gets it.
struct ProgressEvent {
  // The fields are filled from the event's "fileName", "size" and "progress" values; "size" is the
  // archive's byte count during the transfer and 1 on the completion event.
  std::string fileName;
  double size = 0;
  double progress = 0;
};

// Names of a folder's entries; none when it does not exist.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // With an error_code, a folder that does not exist leaves the range empty instead of throwing,
  // which gives the empty result for missing folders.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  // Sorted so that comparisons with expected vectors do not depend on the order the file system
  // lists entries in.
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets a fresh router with its own data, models, assets and zip work folders, a fake
// page that records every call, a local HTTP server and a started network thread; commands go in
// through Send, and answers and progress are read back from the calls page_ has recorded.
class DownloadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The suffix written here is the same one TaskKey passes to TaskFileKey, so the tests decrypt
    // task files with a key built from the suffix this ini file carries.
    WriteFile(TestDir() + "init.ini", std::string("[misc]\ntask_key_suffix=") + kSuffix + "\n");
    data_ = TestDir() + "root/orvane";
    zip_work_ = TestDir() + "work/zip_tmp";
    // Both folders exist before the router is built, so the downloads land in folders that are
    // already there.
    std::filesystem::create_directories(data_);
    std::filesystem::create_directories(zip_work_);
    router_ = std::make_unique<eJSRouteCmd>(TestDir());
    router_->context().SetServices(ProcessCommandServices());
    router_->context().SetDataFolders(data_, TestDir() + "root/models", TestDir() + "root/assets");
    router_->context().SetZipWorkFolder(zip_work_);
    router_->SetControl(&page_);  // events go to the control of the latest page call
    // An ASSERT in SetUp ends the test at once if the network thread cannot start.
    ASSERT_TRUE(network_.Start());
  }

  // Stops the network thread in TearDown, which runs before any fixture member is destroyed.
  void TearDown() override { network_.Stop(); }

  // Serves a zip of the items at path, its body spread over `spread`; the URL.
  std::string ServeZip(const std::string& path, const std::vector<testzip::Item>& items,
                       std::chrono::milliseconds spread = 0ms) {
    // The archive is kept under "served" with the URL path as its name, so "/train.zip" becomes
    // TestDir() + "served/train.zip", which a later test reads back.
    const std::string file = TestDir() + "served" + path;
    std::filesystem::create_directories(TestDir() + "served");
    EXPECT_TRUE(testzip::WriteZip(file, items));
    const std::string body = ReadFile(file);
    // With the default 0ms the whole body goes out at once; a spread of 1500ms keeps each archive
    // in flight long enough for the first test to see its temporary file.
    server_.Script(path, testhttp::Trickle(body, spread));
    // Recorded by URL so that the sizes in progress events can be compared with the byte count of
    // the body actually served.
    served_sizes_[server_.Url(path)] = body.size();
    return server_.Url(path);
  }

  std::string Send(const char* command, const json& param, const std::string& id) {
    // EXPECT_NE only records a failure, so the null check on the next call is still needed before
    // calling the handler.
    const CommandHandler* handler = router_->FindHandler(command);
    EXPECT_NE(handler, nullptr) << command;
    const std::string text = param.dump();
    // Returning the id lets callers write AnswerTo(Send(...)) in one expression.
    if (handler) (*handler)(PageCall(*router_, &page_, id, ""), text);
    return id;
  }

  // Scans every recorded page call each time it runs; an answer is a "callAsyncJavascript" call
  // whose params carry the id as "asyncID" and the answer text as "data".
  std::vector<std::string> AnswersTo(const std::string& id) const {
    std::vector<std::string> answers;
    for (const auto& call : page_.page_calls()) {
      const auto wire = json::parse(call.json_params);
      if (call.function == "callAsyncJavascript" && wire["asyncID"] == id) answers.push_back(wire["data"]);
    }
    return answers;
  }

  // Waits for the id's answer; "<no answer>" when none came in time.
  std::string AnswerTo(const std::string& id) {
    // Runs the UI thread until an answer for the id appears or 60 s pass; when several answers
    // came, the first one recorded is returned.
    if (!ui_.PumpUntil([&] { return !AnswersTo(id).empty(); }, 60s)) return "<no answer>";
    return AnswersTo(id).front();
  }

  std::vector<ProgressEvent> ProgressOf(const std::string& id) const {
    std::vector<ProgressEvent> events;
    for (const auto& call : page_.page_calls()) {
      if (call.function != "callJavascript") continue;
      const auto event = json::parse(call.json_params);
      if (event["name"] != "progressBarUpdate") continue;
      // The event's "data" is itself a JSON string, so it is parsed a second time before its
      // asyncID is compared with the id.
      const auto data = json::parse(event["data"].get<std::string>());
      if (data["asyncID"] == id) events.push_back({data["fileName"], data["size"], data["progress"]});
    }
    return events;
  }

  std::string Staging() const { return TestDir() + "cache/LumoraAiDev/Temp/" + kStagingName; }
  std::string TaskKey(const std::string& appID) const { return TaskFileKey(appID, kSuffix); }

  testsupport::UiThread ui_;
  testsupport::FakeCefControl page_;
  testhttp::Server server_;
  std::string data_;
  std::string zip_work_;
  std::map<std::string, std::size_t> served_sizes_;  // by URL
  // Held by pointer so the router is only built in SetUp, after init.ini is written and the
  // folders exist.
  std::unique_ptr<eJSRouteCmd> router_;
  // A real thread with the network thread's name and id, started in SetUp and stopped in TearDown.
  ui::FrameworkThread network_{"kThreadNetwork", ui::kThreadNetwork};
};

TEST_F(DownloadsTest, ThreeArchivesArriveInOrderWithProgressAndOneAnswer) {
  // The non-ASCII name makes the decrypted task file have to match byte for byte, beyond plain
  // ASCII.
  const std::string task = R"({"name":"任务","steps":[1,2]})";
  // b.zip adds to version 3 from a.zip and brings a nested task.json; c.zip carries an entry
  // outside app1 that must not appear in the data folder.
  const std::vector<std::string> urls = {
      ServeZip("/a.zip", {{"app1/3/task.json", task}, {"app1/3/a.bin", std::string(300000, 'a')}}, 1500ms),
      ServeZip("/b.zip", {{"app1/3/b.txt", "b"}, {"app1/4/sub/task.json", "{}"}}, 1500ms),
      ServeZip("/c.zip", {{"app1/5/c.txt", "c"}, {"other/ignored.txt", "x"}}, 1500ms)};

  const std::string id = Send("releaseDataToLocal", {{"fileUrls", urls}, {"appID", "app1"}}, "chain");
  // While the first archive travels it lands under a random name in the data folder.
  ASSERT_TRUE(testsupport::WaitFor([&] {
    const auto names = Entries(data_);
    // Exactly one entry, named "down_load_" plus five letters or digits plus ".zip.tmp~", means
    // only the first archive has started to arrive.
    return names.size() == 1 && std::regex_match(names[0], std::regex("down_load_[0-9A-Za-z]{5}\\.zip\\.tmp~"));
  })) << testing::PrintToString(Entries(data_));
  Send("releaseDataToLocal", {{"fileUrls", urls}, {"appID", "app1"}}, "chain");  // repeated id: ignored

  // The single answer comes only after all three archives are handled.
  EXPECT_EQ(AnswerTo(id), R"({"code":0})");
  std::vector<std::string> requested;
  for (const auto& request : server_.Requests()) requested.push_back(request.path);
  // One request per archive, in URL order, with nothing repeated: the archives are fetched one
  // after another, and the repeated id asked for nothing more.
  EXPECT_EQ(requested, (std::vector<std::string>{"/a.zip", "/b.zip", "/c.zip"}));
  EXPECT_EQ(AnswersTo(id).size(), 1u);

  // Per archive, in URL order: transfer progress with the archive's size, then one
  // completion event (size 1, progress 1).
  const auto events = ProgressOf(id);
  // next walks the events once; an archive's transfer events are those with its URL and a size
  // other than 1, and the first event with size 1 is its completion, e.g. a.zip gives (S, 0.4),
  // (S, 1.0), then (1, 1).
  std::size_t next = 0;
  for (const std::string& url : urls) {
    const double size = static_cast<double>(served_sizes_[url]);
    std::size_t transfer_events = 0;
    for (; next < events.size() && events[next].fileName == url && events[next].size != 1; ++next) {
      EXPECT_EQ(events[next].size, size) << url;
      EXPECT_GE(events[next].progress, 0.0);
      EXPECT_LE(events[next].progress, 1.0);
      ++transfer_events;
    }
    EXPECT_GE(transfer_events, 1u) << url;
    ASSERT_LT(next, events.size()) << url;
    EXPECT_EQ(events[next].fileName, url);
    EXPECT_EQ(events[next].size, 1.0);
    EXPECT_EQ(events[next].progress, 1.0);
    ++next;
  }
  // No event may follow the last archive's completion.
  EXPECT_EQ(next, events.size());

  // The application folder is in place with its task files encrypted; the rest of the
  // archive, the archives and the staging folder are gone.
  EXPECT_EQ(Entries(data_), std::vector<std::string>{"app1"});
  // The file on disk differs from the plain text, while decrypting it with TaskKey("app1")
  // restores it, so task files are stored encrypted.
  EXPECT_NE(ReadFile(data_ + "/app1/3/task.json"), task);
  EXPECT_EQ(OpensslDecrypt(data_ + "/app1/3/task.json", TaskKey("app1")), task);
  EXPECT_EQ(OpensslDecrypt(data_ + "/app1/4/sub/task.json", TaskKey("app1")), "{}");
  // Files other than task.json, the 300000-byte a.bin included, stay plain.
  EXPECT_EQ(ReadFile(data_ + "/app1/3/a.bin"), std::string(300000, 'a'));
  EXPECT_EQ(ReadFile(data_ + "/app1/3/b.txt"), "b");
  EXPECT_EQ(ReadFile(data_ + "/app1/5/c.txt"), "c");
  // The staging folder exists no longer or holds nothing once the chain is done.
  EXPECT_TRUE(Entries(Staging()).empty());
}

TEST_F(DownloadsTest, FirstDownloadLandsUnderTheApplicationAndASecondOneMerges) {
  // A folder of another application must come through both downloads untouched.
  WriteFile(data_ + "/neighbour/1/keep.txt", "neighbour");
  const std::string first = ServeZip("/first.zip", {{"app1/1/a.txt", "one"}, {"app1/1/b.txt", "b"}});
  EXPECT_EQ(AnswerTo(Send("releaseDataToLocal", {{"fileUrls", {first}}, {"appID", "app1"}}, "1")),
            R"({"code":0})");
  EXPECT_EQ(ReadFile(data_ + "/app1/1/a.txt"), "one");

  // Overwrites a.txt, adds version 2 and leaves b.txt from the first archive, so the Snapshot
  // below shows a merge, not a replacement.
  const std::string second = ServeZip("/second.zip", {{"app1/1/a.txt", "two"}, {"app1/2/c.txt", "c"}});
  EXPECT_EQ(AnswerTo(Send("releaseDataToLocal", {{"fileUrls", {second}}, {"appID", "app1"}}, "2")),
            R"({"code":0})");
  // Snapshot maps each file path under the data folder to its content, so any extra or missing
  // file fails the comparison.
  EXPECT_EQ(Snapshot(data_), (std::map<std::string, std::string>{{data_ + "/app1/1/a.txt", "two"},
                                                                  {data_ + "/app1/1/b.txt", "b"},
                                                                  {data_ + "/app1/2/c.txt", "c"},
                                                                  {data_ + "/neighbour/1/keep.txt", "neighbour"}}));
}

TEST_F(DownloadsTest, AFailedTransferAnswers404LogsAndDropsTheRest) {
  // The test goes on only when logger setup returns a non-empty result.
  ASSERT_FALSE(InitFileLogger(TestDir() + "logwork", "main_test.txt").empty());
  const std::string first = ServeZip("/a.zip", {{"app1/1/a.txt", "a"}});
  // This archive answers with status 404 and an HTML body.
  server_.Script("/b.zip", testhttp::Status(404, "<html>not here</html>"));
  const std::string third = ServeZip("/c.zip", {{"app1/1/c.txt", "c"}});
  // The query string is added only to the failing URL; the log checks below expect the URL without
  // it and without the token's value.
  const std::string failing = server_.Url("/b.zip?token=secret");

  const std::string id = Send("releaseDataToLocal", {{"fileUrls", {first, failing, third}}, {"appID", "app1"}}, "f");
  EXPECT_EQ(AnswerTo(id), R"({"code":404})");
  // The chain ends before its answer: the third archive was never asked for.
  EXPECT_TRUE(server_.Requests("/c.zip").empty());
  EXPECT_EQ(AnswersTo(id).size(), 1u);
  EXPECT_EQ(ReadFile(data_ + "/app1/1/a.txt"), "a");
  EXPECT_EQ(Entries(data_), std::vector<std::string>{"app1"});  // no partial archive left

  const std::string log = ReadFile(TestDir() + "logwork/logs/main/main_test.txt");
  EXPECT_NE(log.find("[error]"), std::string::npos) << log;
  // The failure line names the URL as served, without the query that was requested.
  EXPECT_NE(log.find("###--- down fail: 23: " + server_.Url("/b.zip")), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

TEST_F(DownloadsTest, DataThatCannotBeMovedIntoPlaceAnswers404AndKeepsWhatWasThere) {
  // A file stands where the archive brings a folder: neither replaces the other.
  WriteFile(data_ + "/app1/1", "a file, not a version folder");
  const std::string blocked = ServeZip("/blocked.zip", {{"app1/1/a.txt", "a"}, {"app1/2/b.txt", "b"}});
  const std::string next = ServeZip("/next.zip", {{"app1/3/c.txt", "c"}});

  const std::string id = Send("releaseDataToLocal", {{"fileUrls", {blocked, next}}, {"appID", "app1"}}, "m");
  // The first archive failing to move into place ends the chain with 404 before the second is
  // fetched.
  EXPECT_EQ(AnswerTo(id), R"({"code":404})");
  EXPECT_TRUE(server_.Requests("/next.zip").empty());
  // The file standing in the version folder's place keeps its content.
  EXPECT_EQ(ReadFile(data_ + "/app1/1"), "a file, not a version folder");
  EXPECT_FALSE(Exists(data_ + "/app1/3"));
  EXPECT_TRUE(Entries(Staging()).empty());
  EXPECT_EQ(Entries(data_), std::vector<std::string>{"app1"});
}

TEST_F(DownloadsTest, AnHtmlPageServedAsTheArchiveAnswers404) {
  // Status 200 with an HTML body and a text/html header still counts as a failed download.
  testhttp::Answer page = testhttp::Ok("<!DOCTYPE html><html><body>login first</body></html>");
  page.headers.push_back({"Content-Type", "text/html"});
  server_.Script("/page.zip", page);
  const std::string next = ServeZip("/next.zip", {{"app1/1/a.txt", "a"}});

  const std::string id =
      Send("releaseDataToLocal", {{"fileUrls", {server_.Url("/page.zip"), next}}, {"appID", "app1"}}, "h");
  EXPECT_EQ(AnswerTo(id), R"({"code":404})");
  EXPECT_TRUE(server_.Requests("/next.zip").empty());
  // Nothing at all is written to the data folder, not even a temporary file.
  EXPECT_TRUE(Entries(data_).empty());
  EXPECT_TRUE(Entries(Staging()).empty());
}

TEST_F(DownloadsTest, UnsafeApplicationIdsAreRefusedWithoutARequest) {
  const std::string url = ServeZip("/a.zip", {{"x/1/a.txt", "a"}});
  int n = 0;
  // Ids that climb to a parent, are ".." alone, contain a forward or back slash, or are empty.
  for (const char* appID : {"../../x", "..", "a/b", "a\\b", ""}) {
    // Ids "1" to "5" are all distinct, because a repeated id is ignored.
    const std::string id = std::to_string(++n);
    EXPECT_EQ(AnswerTo(Send("releaseDataToLocal", {{"fileUrls", {url}}, {"appID", appID}}, id)), R"({"code":404})")
        << appID;
  }
  // The server saw no request at all, so each refusal comes before any transfer starts.
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_TRUE(Entries(data_).empty());
}

TEST_F(DownloadsTest, NoUrlsMeansNoAnswer) {
  // An empty list gets no answer at all.
  Send("releaseDataToLocal", {{"fileUrls", json::array()}, {"appID", "app1"}}, "empty");
  // The same id is still free afterwards: nothing was recorded.
  const std::string url = ServeZip("/a.zip", {{"app1/1/a.txt", "a"}});
  // Reusing "empty" is answered, so the first call did not record the id.
  EXPECT_EQ(AnswerTo(Send("releaseDataToLocal", {{"fileUrls", {url}}, {"appID", "app1"}}, "empty")),
            R"({"code":0})");
  EXPECT_EQ(AnswersTo("empty").size(), 1u);
}

TEST_F(DownloadsTest, AHostileArchiveWritesNothingOutsideStaging) {
  // The mode carries the file-type bits, so an entry can be stored as a symbolic link whose data
  // is its target path.
  constexpr std::uint32_t kLink = S_IFLNK | 0777;
  constexpr std::uint32_t kFile = S_IFREG | 0644;
  // keep.txt serves as a witness that nothing is added to or changed in "outside".
  WriteFile(TestDir() + "outside/keep.txt", "keep");
  const std::string outside = TestDir() + "outside";
  // 7-Zip refuses links that climb out of their folder and reports an error: nothing of
  // that archive is moved.
  const std::string refused = ServeZip(
      "/evil.zip", {{"../escape1.txt", "x", kFile},
                    {"../../escape2.txt", "x", kFile},
                    {"app1/../../../escape3.txt", "x", kFile},
                    {TestDir() + "absolute.txt", "x", kFile},
                    {"app1/link", outside, kLink},
                    {"app1/link/through.txt", "x", kFile},
                    {"app1/up", "../../../../../..", kLink},
                    {"app1/up/through.txt", "x", kFile},
                    {"app1/1/ok.txt", "ok", kFile}});
  // Entries it can bring below its output folder (absolute names and link targets, ".."
  // that stays inside) it unpacks there without an error.
  const std::string tamed = ServeZip("/tamed.zip", {{"app1/../../up.txt", "x", kFile},
                                                    {TestDir() + "outside/absolute.txt", "x", kFile},
                                                    {"app1/abs", outside, kLink},
                                                    {"app1/1/ok.txt", "ok", kFile}});
  // Snapshot of the whole test folder, served archives included, taken after both archives are
  // written.
  const auto before = Snapshot(TestDir());

  EXPECT_EQ(AnswerTo(Send("releaseDataToLocal", {{"fileUrls", {refused}}, {"appID", "app1"}}, "evil")),
            R"({"code":404})");
  // The refused archive leaves the whole test folder exactly as it was.
  EXPECT_EQ(Snapshot(TestDir()), before);
  EXPECT_FALSE(Exists(data_ + "/app1"));

  EXPECT_EQ(AnswerTo(Send("releaseDataToLocal", {{"fileUrls", {tamed}}, {"appID", "app1"}}, "tamed")),
            R"({"code":0})");
  auto after = Snapshot(TestDir());
  // Only files under app1 may be new; everything else in the test folder must match the earlier
  // snapshot.
  std::erase_if(after, [&](const auto& entry) { return entry.first.starts_with(data_ + "/app1/"); });
  EXPECT_EQ(after, before);
  EXPECT_EQ(ReadFile(data_ + "/app1/1/ok.txt"), "ok");
  // The ".." entry ends up directly in app1, inside the application's folder.
  EXPECT_EQ(ReadFile(data_ + "/app1/up.txt"), "x");
  // The link moved with the data leads nowhere outside the application's folder.
  std::error_code error;
  // exists follows the link, so false means its target does not resolve.
  EXPECT_FALSE(std::filesystem::exists(data_ + "/app1/abs", error));
  EXPECT_TRUE(Entries(Staging()).empty());
  // The absolute entry pointing into "outside" did not land there.
  EXPECT_EQ(Entries(outside), std::vector<std::string>{"keep.txt"});
}

TEST_F(DownloadsTest, TrainingDataUnpacksWhereThePageSaysAndKeepsTheArchive) {
  const std::string url = ServeZip("/train.zip", {{"set/labels.txt", "cat"}, {"set/img/1.bin", "\x01\x02"}});
  // Unpacks into elsewhere/y, and "x" is checked below never to be created, so ".." is resolved in
  // the path before any folder is made.
  const std::string absolute = TestDir() + "elsewhere/x/../y";
  // A relative path with a slash, one with a backslash (treated as a separator), an absolute path,
  // and an empty one, which means the data folder itself.
  const struct {
    std::string localDir;
    std::string unpacked_into;
  } cases[] = {
      {"models/a", data_ + "/models/a"},
      {"models\\b", data_ + "/models/b"},
      {absolute, TestDir() + "elsewhere/y"},
      {"", data_},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "t" + std::to_string(++n);
    EXPECT_EQ(AnswerTo(Send("releaseTrainingDataToLocal", {{"fileUrl", url}, {"localDir", c.localDir}}, id)),
              R"({"code":0})")
        << c.localDir;
    EXPECT_EQ(ReadFile(c.unpacked_into + "/set/labels.txt"), "cat") << c.localDir;
    EXPECT_EQ(ReadFile(c.unpacked_into + "/set/img/1.bin"), "\x01\x02") << c.localDir;
    // Transfer progress only: no completion event follows the unpacking.
    for (const auto& event : ProgressOf(id)) EXPECT_EQ(event.size, served_sizes_[url]) << c.localDir;
  }
  // The "x" in the absolute path was never created as a folder.
  EXPECT_FALSE(Exists(TestDir() + "elsewhere/x"));

  // Every archive stays in the zip work folder under a fresh name.
  const auto archives = Entries(zip_work_);
  // One kept archive per case, as the fresh names never overwrite one another.
  ASSERT_EQ(archives.size(), std::size(cases));
  for (const std::string& name : archives) {
    // Names are "zip" plus six letters or digits plus ".tmp", and each keeps the served bytes
    // unchanged.
    EXPECT_TRUE(std::regex_match(name, std::regex("zip[0-9A-Za-z]{6}\\.tmp"))) << name;
    EXPECT_EQ(ReadFile(zip_work_ + "/" + name), ReadFile(TestDir() + "served/train.zip"));
  }
}

TEST_F(DownloadsTest, TrainingDataRefusalsAndFailuresAnswer404) {
  server_.Script("/missing.zip", testhttp::Status(404));
  // Status 200 with an HTML body and no Content-Type header, unlike the earlier case.
  testhttp::Answer page = testhttp::Ok("<html>login</html>");
  const std::string url = ServeZip("/train.zip", {{"set/labels.txt", "cat"}});
  server_.Script("/page.zip", page);
  const struct {
    std::string fileUrl;
    std::string localDir;
    // Whether the case must reach the server: refused paths and an empty URL must not, while a
    // missing file and a page must.
    bool requested;
  } cases[] = {
      {url, "../escape", false},
      {url, "models/../../escape", false},
      {server_.Url("/missing.zip"), "models/a", true},
      {server_.Url("/page.zip"), "models/b", true},
      {"", "models/c", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Counting requests before the call lets each case be checked by the difference.
    const std::size_t requests = server_.Requests().size();
    const std::string id = "r" + std::to_string(++n);
    EXPECT_EQ(AnswerTo(Send("releaseTrainingDataToLocal", {{"fileUrl", c.fileUrl}, {"localDir", c.localDir}}, id)),
              R"({"code":404})")
        << c.fileUrl << " " << c.localDir;
    EXPECT_EQ(server_.Requests().size() - requests, c.requested ? 1u : 0u) << c.localDir;
  }
  // Neither climbing path produced a folder, whichever base it is read against.
  EXPECT_FALSE(Exists(TestDir() + "root/escape"));
  EXPECT_FALSE(Exists(TestDir() + "escape"));
  EXPECT_FALSE(Exists(data_ + "/models/a/set"));
}

// Bytes that do not compress, so a stored entry's data can be cut or changed in place.
std::string NoiseBytes(std::size_t size) {
  std::string bytes(size, '\0');
  // A fixed seed, so the bytes are the same on every run.
  std::uint32_t state = 2463534242u;
  for (char& byte : bytes) {
    // Each step xors the state with shifted copies of itself, and the low byte becomes the output.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<char>(state);
  }
  return bytes;
}

TEST_F(DownloadsTest, ATrainingArchiveReachesItsFolderOnlyWhenItUnpackedCleanly) {
  const std::string destination = data_ + "/models/t";
  const std::map<std::string, std::string> existing = {{destination + "/set/model.bin", std::string(1000000, 'g')},
                                                       {destination + "/set/labels.txt", "old"},
                                                       {destination + "/keep.txt", "keep"}};
  const std::string model = NoiseBytes(1000000);
  const std::string file = TestDir() + "train.zip";
  // Stored entries keep their bytes raw in the archive, so the model's data can be found and
  // changed in place.
  ASSERT_TRUE(testzip::WriteZip(file, {{.name = "set/labels.txt", .data = "new", .stored = true},
                                       {.name = "set/model.bin", .data = model, .stored = true}}));
  const std::string archive = ReadFile(file);
  std::string flipped = archive;
  // The first 64 noise bytes mark where model.bin's data starts inside the archive.
  const std::size_t model_data = archive.find(model.substr(0, 64));
  ASSERT_NE(model_data, std::string::npos);
  // Inverts one byte in the middle of the model's data while the archive's length stays the same,
  // so only the entry's checksum can tell.
  flipped[model_data + 500000] = static_cast<char>(~flipped[model_data + 500000]);

  // After a clean unpack, labels.txt and model.bin are replaced and keep.txt stays.
  std::map<std::string, std::string> unpacked = existing;
  unpacked[destination + "/set/model.bin"] = model;
  unpacked[destination + "/set/labels.txt"] = "new";
  // A cut at 60 % ends inside model.bin's data, e.g. about 1000200 bytes cut to about 600120; both
  // broken bodies must leave the destination exactly as existing.
  const struct {
    const char* name;
    std::string body;
    const char* answer;
    std::map<std::string, std::string> after;
  } cases[] = {
      {"cut after 60 %", archive.substr(0, archive.size() * 6 / 10), R"({"code":404})", existing},
      {"a byte of the model changed", flipped, R"({"code":404})", existing},
      {"whole", archive, R"({"code":0})", unpacked},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The destination is rebuilt from existing before each case, so every case starts from the
    // same files.
    std::filesystem::remove_all(destination);
    for (const auto& [path, content] : existing) WriteFile(path, content);
    // A fresh path per case ("/train1.zip" to "/train3.zip"), so each body gets its own URL.
    const std::string path = "/train" + std::to_string(++n) + ".zip";
    server_.Script(path, testhttp::Ok(c.body));

    EXPECT_EQ(AnswerTo(Send("releaseTrainingDataToLocal", {{"fileUrl", server_.Url(path)}, {"localDir", "models/t"}},
                            "d" + std::to_string(n))),
              c.answer);
    EXPECT_EQ(Snapshot(destination), c.after);
    EXPECT_TRUE(Entries(Staging()).empty());
  }
}

// 7-Zip ended from outside while it unpacks (SIGKILL, as the out-of-memory killer sends):
// what it unpacked is cut short, so the download fails and none of it is moved into place.
TEST_F(DownloadsTest, AnUnpackingKilledFromOutsideFailsTheDownload) {
  const std::string archive = TestDir() + "served/zeros.zip";
  std::filesystem::create_directories(TestDir() + "served");
  // One archive of a single entry of zeros, unpacked by both commands in turn.
  ASSERT_TRUE(testzip::WriteZerosZip(archive, "e2e/1/zeros.bin", 1024));
  server_.Script("/zeros.zip", testhttp::Ok(ReadFile(archive)));
  const std::pair<const char*, json> cases[] = {
      {"releaseDataToLocal", {{"fileUrls", {server_.Url("/zeros.zip")}}, {"appID", "e2e"}}},
      {"releaseTrainingDataToLocal", {{"fileUrl", server_.Url("/zeros.zip")}, {"localDir", "models/t"}}},
  };
  int n = 0;
  for (const auto& [command, request] : cases) {
    const std::string id = Send(command, request, "k" + std::to_string(++n));
    // The transfer's completion reaches the unpacking through the UI thread.
    EXPECT_TRUE(ui_.PumpUntil([] { return testsupport::KillChildrenNamed(kArchiverName) > 0; }, 30s))
        << command << ": 7-Zip did not start";
    // After the kill, the answer is 404 for both commands.
    EXPECT_EQ(AnswerTo(id), R"({"code":404})") << command;
  }
  EXPECT_FALSE(Exists(data_ + "/e2e"));
  EXPECT_FALSE(Exists(data_ + "/models/t/e2e"));
  EXPECT_TRUE(Entries(Staging()).empty());
}

TEST_F(DownloadsTest, ATaskFileLargerThanPackingReadsAnswers404AndChangesNothing) {
  // A sparse task file one byte over the limit deflates to a small archive.
  const std::string source = TestDir() + "large";
  WriteFile(source + "/app1/1/a.txt", "new");
  WriteFile(source + "/app1/1/task.json", "");
  // Extends the empty task file to kMaxTaskFileBytes + 1 bytes of zeros, which compress to almost
  // nothing.
  ASSERT_EQ(truncate((source + "/app1/1/task.json").c_str(), static_cast<off_t>(kMaxTaskFileBytes + 1)), 0);
  const std::string file = TestDir() + "served/large.zip";
  std::filesystem::create_directories(TestDir() + "served");
  std::string output;
  // 7-Zip's "a" adds to a zip at level 1, without a progress indicator and answering yes; run in
  // source, the entries are named "app1/...".
  ASSERT_EQ(RunProcessHidden({kSystemArchiverPath, "a", "-tzip", "-mx1", "-bd", "-y", "--", file, "app1"}, source,
                             output),
            0)
      << output;
  // Only the archive is needed from now on.
  std::filesystem::remove_all(source);
  server_.Script("/large.zip", testhttp::FileBody(file));
  const std::string next = ServeZip("/next.zip", {{"app1/2/b.txt", "b"}});
  // The old a.txt must survive, so the archive's new a.txt is not moved in when its task file is
  // too large.
  WriteFile(data_ + "/app1/1/a.txt", "old");
  const auto before = Snapshot(data_);

  const std::string id =
      Send("releaseDataToLocal", {{"fileUrls", {server_.Url("/large.zip"), next}}, {"appID", "app1"}}, "large");
  EXPECT_EQ(AnswerTo(id), R"({"code":404})");
  EXPECT_TRUE(server_.Requests("/next.zip").empty());
  // The data folder is unchanged, so the size limit is checked before anything moves into place.
  EXPECT_EQ(Snapshot(data_), before);
  EXPECT_TRUE(Entries(Staging()).empty());
}

// Run once under ThreadSanitizer as well: a long chain, its progress copies on the UI
// thread and its completions on "kThreadNetwork".
TEST_F(DownloadsTest, AFiftyArchiveChainEndsWithEveryArchiveInPlace) {
  std::vector<std::string> urls;
  std::vector<std::string> paths;
  // Every archive adds its own i.txt and overwrites the same task.json.
  for (int i = 0; i < 50; ++i) {
    const std::string name = "/part" + std::to_string(i) + ".zip";
    urls.push_back(ServeZip(name, {{"app1/1/" + std::to_string(i) + ".txt", std::to_string(i)},
                                   {"app1/1/task.json", "{\"part\":" + std::to_string(i) + "}"}}));
    paths.push_back(name);
  }
  const std::string id = Send("releaseDataToLocal", {{"fileUrls", urls}, {"appID", "app1"}}, "fifty");
  EXPECT_EQ(AnswerTo(id), R"({"code":0})");

  std::vector<std::string> requested;
  for (const auto& request : server_.Requests()) requested.push_back(request.path);
  // Fifty requests, in URL order, each made once.
  EXPECT_EQ(requested, paths);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(ReadFile(data_ + "/app1/1/" + std::to_string(i) + ".txt"), std::to_string(i));
  // The last archive's task.json is the one left, encrypted.
  EXPECT_EQ(OpensslDecrypt(data_ + "/app1/1/task.json", TaskKey("app1")), "{\"part\":49}");
  std::size_t completions = 0;
  // A completion is an event with both size and progress equal to 1, one per archive.
  for (const auto& event : ProgressOf(id)) completions += event.size == 1 && event.progress == 1;
  EXPECT_EQ(completions, 50u);
  EXPECT_EQ(Entries(data_), std::vector<std::string>{"app1"});
}

}  // namespace
