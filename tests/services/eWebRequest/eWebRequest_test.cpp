/*
 * Tests the web request clients against a local scripted HTTP server. The tests cover file
 * downloads, progress and completion callbacks, shutdown and abort, how many transfers run at
 * once, and in-memory requests. Each test scripts the server's answers, prepares the target and
 * its ".tmp~" file, and starts a download through an Observer. It then pumps the UI thread until
 * the completion arrives and checks the record, the files and the requests the server saw. The
 * fixture owns the UI pump, the network thread and the server. Table-driven cases run one row per
 * test instance.
 */
#include "services/eWebRequest/eWebRequest.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "tests/support/http/test_http_server.h"
#include "tests/support/test_env.h"
#include "tests/support/ui_thread.h"
#include "tests/support/loopback.h"
#include "toolkit/thread.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Private clients, so that each test starts with a fresh pool; the programs use the
// singleton instances.
struct MainClient : eWebRequest {};
// The tests expect the updater configuration to report percent progress, complete on the UI thread
// with a null user pointer and run four transfers at once. The main client runs one transfer at a
// time and completes on the network thread.
struct UpdaterClient : eUpdaterWebRequest {};

// The client's exchange record. The tests fill its URL, method, body and headers, and read its
// result code, success flag, state and response.
template <class Client>
using Record = typename Client::eWebExchangeData;

// Everything the callbacks of one download saw.
template <class Client>
struct Observer {
  // Guards every field below except completed. Callbacks may arrive on threads other than the test
  // thread, so readers take this lock as well.
  std::mutex mutex;
  // The three vectors get one entry per progress call, so index i of each belongs to the same
  // report.
  std::vector<float> progress;
  std::vector<float> totals;
  std::vector<void*> progressUsers;
  // Becomes true if any progress call runs off the UI thread. The main and updater tests expect it
  // to stay false.
  bool progressOffUiThread = false;
  // Becomes true if a progress call arrives after the completion, which the tests check never
  // happens.
  bool progressAfterCompletion = false;

  // Atomic so PumpUntil predicates can poll it without the mutex. It is set after data, so a
  // waiter that sees true finds the record in place.
  std::atomic<bool> completed{false};
  std::shared_ptr<Record<Client>> data;
  // Stays -2 until OnComplete stores the id of the thread the completion ran on.
  int completionThread = -2;
  void* completionUser = nullptr;

  // The caller's lifetime flag; reset it to play a caller that went away.
  std::shared_ptr<ui::WeakFlag> flag = std::make_shared<ui::WeakFlag>();

  // Logs one report and checks its thread and its timing against the completion. Both Download
  // overloads route their clients' progress signatures here.
  void OnProgress(float value, float total, void* user) {
    std::lock_guard lock(mutex);
    if (ui::ThreadManager::CurrentThreadId() != ui::kThreadUI) progressOffUiThread = true;
    if (completed) progressAfterCompletion = true;
    progress.push_back(value);
    totals.push_back(total);
    progressUsers.push_back(user);
  }

  // Stores the record, the completing thread and the user pointer before raising completed.
  void OnComplete(std::shared_ptr<Record<Client>> record, void* user) {
    std::lock_guard lock(mutex);
    data = std::move(record);
    completionThread = ui::ThreadManager::CurrentThreadId();
    completionUser = user;
    completed = true;
  }

  // Locked size of the progress log, for polling from PumpUntil and WaitFor predicates.
  std::size_t ProgressCount() {
    std::lock_guard lock(mutex);
    return progress.size();
  }

  // The main client gets this as its user pointer, so the tests can check that both callbacks hand
  // it back. It also gets the lifetime flag. The return value says whether the client accepted the
  // download; after Shutdown it is false.
  bool Download(MainClient& client, const std::string& url, const std::string& path) {
    return client.DownloadFile(
        url, path, this, flag, [this](float value, float total, void* user) { OnProgress(value, total, user); },
        [this](std::shared_ptr<Record<Client>> record, void* user) { OnComplete(std::move(record), user); });
  }

  // The updater takes no user pointer and reports a single percent value, so the total is logged
  // as 0.
  bool Download(UpdaterClient& client, const std::string& url, const std::string& path) {
    return client.DownloadFile(
        url, path, flag, [this](float percent, void* user) { OnProgress(percent, 0, user); },
        [this](std::shared_ptr<Record<Client>> record, void* user) { OnComplete(std::move(record), user); });
  }
};

// symlink_status makes a symlink count as present whatever it points to.
bool Exists(const std::string& path) { return fs::exists(fs::symlink_status(path)); }

// A port that refuses connections: bound to 127.0.0.1 but never listening.
class RefusingPort {
 public:
  // BindLoopback binds the socket and yields its port. listen is never called, so connections to
  // that port are refused.
  RefusingPort()
      : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port_(testsupport::BindLoopback(fd_)) {}
  // The object lives for the whole test body, so the port stays bound while the download tries it.
  ~RefusingPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

class WebRequestTest : public ::testing::Test {
 protected:
  // The network thread must run before any download starts, since the main client's completions
  // are delivered there.
  void SetUp() override { ASSERT_TRUE(network_.Start()); }

  // Pumps the UI thread's tasks while waiting, because progress and the updater's completion are
  // delivered there. It returns false on timeout, so callers assert on it.
  template <class Client>
  bool WaitForCompletion(Observer<Client>& observer, std::chrono::milliseconds timeout = 20s) {
    return ui_.PumpUntil([&] { return observer.completed.load(); }, timeout);
  }

  // The client writes into Temp() and then moves the result onto this path.
  std::string Target() const { return testsupport::TestDir() + "download.bin"; }
  std::string Temp() const { return Target() + ".tmp~"; }

  // A slow download under way into Target() (its ".tmp~" written) and a second one queued
  // behind it into Target() + "2".
  template <class Client>
  void StartSlowAndQueued(Client& client, Observer<Client>& slow, Observer<Client>& queued) {
    // A one-million-byte body spread over 60 s keeps the single worker busy far longer than any
    // test runs, so /queued stays waiting.
    server_.Script("/slow", testhttp::Trickle(std::string(1000000, 's'), 60s));
    server_.Script("/queued", testhttp::Ok("never sent"));
    ASSERT_TRUE(slow.Download(client, server_.Url("/slow"), Target()));
    ASSERT_TRUE(queued.Download(client, server_.Url("/queued"), Target() + "2"));
    // A progress report together with an existing temp file shows the transfer is already writing
    // before the caller aborts it.
    ASSERT_TRUE(ui_.PumpUntil([&] { return slow.ProgressCount() > 0 && Exists(Temp()); }));
  }

  // Waits until the client's one worker is through with what it had (a download queued
  // behind reaches the server) and the network thread has run what it was handed.
  void WaitForIdleWorker(MainClient& client) {
    // The main client runs transfers one at a time in order. A request for /behind reaching the
    // server therefore means everything queued earlier has left the worker.
    server_.Script("/behind", testhttp::Ok("behind"));
    ASSERT_TRUE(behind_.Download(client, server_.Url("/behind"), Target() + ".behind"));
    ASSERT_TRUE(server_.WaitForRequests("/behind", 1, 20s));
    // Then the tasks posted to the network thread, such as a completion, are drained, so the
    // checks that follow see their effects.
    ASSERT_TRUE(testsupport::RunPostedTasks(ui::kThreadNetwork));
  }

  testsupport::UiThread ui_;
  // Main client completions are expected on this thread.
  ui::FrameworkThread network_{"kThreadNetwork", ui::kThreadNetwork};
  testhttp::Server server_;
  // A fixture member, so its callbacks stay valid after WaitForIdleWorker returns while the
  // /behind download may still be finishing.
  Observer<MainClient> behind_;
};

// ---- One download per row: outcome, record, target and ".tmp~" ------------------------

struct DownloadCase {
  const char* name;
  bool https;
  // Scripts the server's answers. Null for rows whose URL never reaches this server.
  std::function<void(testhttp::Server&)> script;
  // Builds the URL from the server in use and the refused port; only RefusedPort reads the port.
  std::function<std::string(const testhttp::Server&, int refusedPort)> url;
  std::optional<std::string> tempBefore;  // ".tmp~" left by an earlier attempt
  // An HTTP status when the exchange reached the server, a curl code when curl failed, and -1 when
  // the URL was refused before anything was sent.
  int resultCode;
  bool success;
  std::string targetAfter;               // "old" = the target was not replaced
  std::optional<std::string> tempAfter;  // nullopt: no ".tmp~" afterwards
};

std::function<std::string(const testhttp::Server&, int)> Path(std::string path) {
  return [path](const testhttp::Server& server, int) { return server.Url(path); };
}
std::function<std::string(const testhttp::Server&, int)> Fixed(std::string url) {
  return [url](const testhttp::Server&, int) { return url; };
}

// "/f" answers with a redirect of that status to "/final", which answers "final body".
std::function<void(testhttp::Server&)> RedirectToFinal(int status) {
  return [status](testhttp::Server& server) {
    server.Script("/f", testhttp::Redirect(status, "/final"));
    server.Script("/final", testhttp::Ok("final body"));
  };
}

// Large enough that cutting it after 1000 bytes leaves the transfer in mid-body.
const std::string kBigBody(100000, 'b');

// The target always starts as "old". In PartialContinuesTheTemp the temp holds "abc" and the
// server sends "def" as bytes 3 to 6, so the target becomes "abcdef" with status 206 and the temp
// goes. PartialNotFittingTheTemp sends bytes from offset 10 onto the 3-byte temp, which fails with
// a write error and keeps "abc". A 404 with a body also fails at writing, while a bodiless 404
// keeps its status.
const DownloadCase kDownloadCases[] = {
    {"Ok", false, [](auto& s) { s.Script("/f", testhttp::Ok("new body")); }, Path("/f"), {}, 200, true,
     "new body", {}},
    {"OkWithoutLength", false, [](auto& s) { s.Script("/f", testhttp::OkWithoutLength("new body")); },
     Path("/f"), {}, 200, true, "new body", {}},
    {"OkReplacesAnOldTemp", false, [](auto& s) { s.Script("/f", testhttp::Ok("new body")); }, Path("/f"),
     "stale", 200, true, "new body", {}},
    {"NotFoundWithBody", false, [](auto& s) { s.Script("/f", testhttp::Status(404, "<html>gone</html>")); },
     Path("/f"), {}, CURLE_WRITE_ERROR, false, "old", {}},
    {"NotFoundEmpty", false, [](auto& s) { s.Script("/f", testhttp::Status(404)); }, Path("/f"), {}, 404,
     false, "old", {}},
    {"NotModified", false, [](auto& s) { s.Script("/f", testhttp::NotModified()); }, Path("/f"), {}, 304, true,
     "old", {}},
    {"Redirect301", false, RedirectToFinal(301), Path("/f"), {}, 200, true, "final body", {}},
    {"Redirect302", false, RedirectToFinal(302), Path("/f"), {}, 200, true, "final body", {}},
    {"Redirect307", false, RedirectToFinal(307), Path("/f"), {}, 200, true, "final body", {}},
    {"Redirect308", false, RedirectToFinal(308), Path("/f"), {}, 200, true, "final body", {}},
    {"RedirectWithABody", false,
     [](auto& s) {
       // The redirect brings a body of its own, which must not reach the target; only the final
       // body is kept.
       testhttp::Answer moved = testhttp::Redirect(302, "/final");
       moved.body = "<html>moved</html>";
       s.Script("/f", moved);
       s.Script("/final", testhttp::Ok("final body"));
     },
     Path("/f"), {}, 200, true, "final body", {}},
    {"RedirectLoop", false, [](auto& s) { s.Script("/f", testhttp::Redirect(302, "/f")); }, Path("/f"), {},
     CURLE_TOO_MANY_REDIRECTS, false, "old", {}},
    {"RedirectToFileScheme", false, [](auto& s) { s.Script("/f", testhttp::Redirect(302, "file:///etc/hostname")); },
     Path("/f"), {}, CURLE_UNSUPPORTED_PROTOCOL, false, "old", {}},
    {"PartialContinuesTheTemp", false, [](auto& s) { s.Script("/f", testhttp::Partial("def", 3, 6)); },
     Path("/f"), "abc", 206, true, "abcdef", {}},
    {"PartialNotFittingTheTemp", false, [](auto& s) { s.Script("/f", testhttp::Partial("xyz", 10, 13)); },
     Path("/f"), "abc", CURLE_WRITE_ERROR, false, "old", "abc"},
    {"ConnectionClosedMidBody", false, [](auto& s) { s.Script("/f", testhttp::CutAfter(kBigBody, 1000)); },
     Path("/f"), {}, CURLE_PARTIAL_FILE, false, "old", kBigBody.substr(0, 1000)},
    {"RefusedPort", false, nullptr,
     [](const testhttp::Server&, int port) { return "http://127.0.0.1:" + std::to_string(port) + "/f"; }, {},
     CURLE_COULDNT_CONNECT, false, "old", {}},
    {"EmptyUrl", false, nullptr, Fixed(""), {}, -1, false, "old", {}},
    {"UrlWithoutScheme", false, [](auto& s) { s.Script("/f", testhttp::Ok("new body")); },
     [](const testhttp::Server& server, int) { return "127.0.0.1:" + std::to_string(server.Port()) + "/f"; }, {},
     -1, false, "old", {}},
    {"FileScheme", false, nullptr, Fixed("file:///etc/hostname"), {}, CURLE_UNSUPPORTED_PROTOCOL, false, "old",
     {}},
    {"SelfSignedHttps", true, [](auto& s) { s.Script("/f", testhttp::Ok("new body")); }, Path("/f"), {},
     CURLE_PEER_FAILED_VERIFICATION, false, "old", {}},
};

// Lets gtest print a row by its name instead of its bytes.
void PrintTo(const DownloadCase& row, std::ostream* out) { *out << row.name; }

class DownloadTableTest : public WebRequestTest, public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(DownloadTableTest, EndsWithTheExpectedRecordAndFiles) {
  const DownloadCase& row = GetParam();
  std::optional<testhttp::Server> https;
  // Only the self-signed row uses a separate HTTPS server, whose certificate the client is
  // expected to reject.
  if (row.https) https.emplace(testhttp::Server::Scheme::kHttps);
  testhttp::Server& server = row.https ? *https : server_;
  if (row.script) row.script(server);
  // Writing "old" first lets each row tell a replaced target from a kept one.
  testsupport::WriteFile(Target(), "old");
  if (row.tempBefore) testsupport::WriteFile(Temp(), *row.tempBefore);
  // Built for every row, though only RefusedPort uses its port.
  RefusingPort refused;

  // A fresh client per row, so nothing queued by an earlier row carries over.
  MainClient client;
  Observer<MainClient> observer;
  ASSERT_TRUE(observer.Download(client, row.url(server, refused.port()), Target()));
  ASSERT_TRUE(WaitForCompletion(observer));

  const auto& data = *observer.data;
  EXPECT_EQ(data.resultCode, row.resultCode);
  EXPECT_EQ(data.success, row.success);
  // Every row expects state 0 once the completion has run.
  EXPECT_EQ(data.state, 0);
  EXPECT_EQ(data.method, webrequest::kMethodDownload);
  EXPECT_EQ(data.timeout, webrequest::kDownloadTimeout);
  // The main client completes on the network thread, unlike the updater.
  EXPECT_EQ(observer.completionThread, ui::kThreadNetwork);
  EXPECT_EQ(observer.completionUser, &observer);
  EXPECT_EQ(testsupport::ReadFile(Target()), row.targetAfter);
  EXPECT_EQ(Exists(Temp()), row.tempAfter.has_value());
  if (row.tempAfter) {
    EXPECT_EQ(testsupport::ReadFile(Temp()), *row.tempAfter);
  }
  // A URL the parser refuses sends nothing and leaves the response alone.
  EXPECT_EQ(data.response.size(), row.resultCode == -1 ? 0u : 1u);
}

// Names each instance after its row, so a failure shows which answer broke.
INSTANTIATE_TEST_SUITE_P(Answers, DownloadTableTest, ::testing::ValuesIn(kDownloadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebRequestTest, TargetThatCannotBeReplacedFailsAndKeepsTheTemp) {
  server_.Script("/f", testhttp::Ok("new body"));
  // Writing a file inside Target() turns Target() into a directory, which the final move cannot
  // replace.
  testsupport::WriteFile(Target() + "/inside", "a folder stands where the file goes");
  MainClient client;
  Observer<MainClient> observer;
  ASSERT_TRUE(observer.Download(client, server_.Url("/f"), Target()));
  ASSERT_TRUE(WaitForCompletion(observer));
  // The exchange itself got 200; only the replacing step failed, so success is false and the body
  // stays in the temp.
  EXPECT_EQ(observer.data->resultCode, 200);
  EXPECT_FALSE(observer.data->success);
  EXPECT_EQ(testsupport::ReadFile(Temp()), "new body");
  EXPECT_TRUE(fs::is_directory(Target()));
}

TEST_F(WebRequestTest, TempThatCannotBeFlushedFailsAndLeavesTheTarget) {
  // A small body stays in the stdio buffer until the file is flushed, where a full
  // device reports its error.
  server_.Script("/f", testhttp::Ok("new body"));
  testsupport::WriteFile(Target(), "old");
  // The client writes the temp through this symlink, so the flush hits the full device while
  // opening succeeds.
  fs::create_symlink("/dev/full", Temp());
  MainClient client;
  Observer<MainClient> observer;
  ASSERT_TRUE(observer.Download(client, server_.Url("/f"), Target()));
  ASSERT_TRUE(WaitForCompletion(observer));
  EXPECT_EQ(observer.data->resultCode, 200);
  EXPECT_FALSE(observer.data->success);
  EXPECT_EQ(testsupport::ReadFile(Target()), "old");
}

TEST_F(WebRequestTest, RedirectLoopStopsAfterThirtyRedirects) {
  server_.Script("/loop", testhttp::Redirect(302, "/loop"));
  MainClient client;
  Observer<MainClient> observer;
  ASSERT_TRUE(observer.Download(client, server_.Url("/loop"), Target()));
  ASSERT_TRUE(WaitForCompletion(observer));
  EXPECT_EQ(observer.data->resultCode, CURLE_TOO_MANY_REDIRECTS);
  // 31 requests: the first one and thirty followed redirects, after which curl stops.
  EXPECT_EQ(server_.Requests("/loop").size(), 31u);
}

TEST_F(WebRequestTest, HostIsSentLowerCasedWithPathAndQueryUnchanged) {
  // Through a proxy the request line carries the whole URL; the proxy is our server.
  setenv("http_proxy", server_.BaseUrl().c_str(), 1);
  server_.Script("/Some/Path", testhttp::Ok("body"));
  Observer<MainClient> observer;
  MainClient client;
  ASSERT_TRUE(observer.Download(client, "http://Files.Example.TEST/Some/Path?Q=A", Target()));
  ASSERT_TRUE(WaitForCompletion(observer));
  EXPECT_TRUE(observer.data->success);
  const auto requests = server_.Requests("/Some/Path");
  ASSERT_EQ(requests.size(), 1u);
  // Only the host is lower-cased; the path and the query keep their case.
  EXPECT_EQ(requests[0].target, "http://files.example.test/Some/Path?Q=A");
}

// ---- Progress and completion ---------------------------------------------------------

// Bodies that are thrown away (a redirect's, a failure's) report no progress; only the
// kept body does, with its own total.
struct ProgressCase {
  const char* name;
  std::function<void(testhttp::Server&)> script;
  std::optional<float> total;  // of every report; nullopt: no report at all
};

void PrintTo(const ProgressCase& row, std::ostream* out) { *out << row.name; }

const std::string kKeptBody(3000, 'k');

// In RedirectWithABody the "moved" body is discarded, so every report carries the 3000-byte total
// of the final body. NotFoundWithABody reports nothing.
const ProgressCase kProgressCases[] = {
    {"RedirectWithABody",
     [](testhttp::Server& s) {
       testhttp::Answer moved = testhttp::Redirect(302, "/final");
       moved.body = "moved";
       s.Script("/f", moved);
       s.Script("/final", testhttp::Trickle(kKeptBody, 1500ms));
     },
     static_cast<float>(kKeptBody.size())},
    {"NotFoundWithABody", [](testhttp::Server& s) { s.Script("/f", testhttp::Status(404, "<html>gone</html>")); },
     std::nullopt},
};

class ProgressTableTest : public WebRequestTest, public ::testing::WithParamInterface<ProgressCase> {};

TEST_P(ProgressTableTest, ReportsOnlyTheKeptBody) {
  GetParam().script(server_);
  MainClient client;
  Observer<MainClient> observer;
  ASSERT_TRUE(observer.Download(client, server_.Url("/f"), Target()));
  ASSERT_TRUE(WaitForCompletion(observer));  // every progress call ran before it
  // The callbacks write under this lock, so the checks read under it too.
  std::lock_guard lock(observer.mutex);
  if (!GetParam().total) {
    EXPECT_TRUE(observer.totals.empty());
    return;
  }
  EXPECT_FALSE(observer.totals.empty());
  for (const float total : observer.totals) EXPECT_EQ(total, *GetParam().total);
}

INSTANTIATE_TEST_SUITE_P(Bodies, ProgressTableTest, ::testing::ValuesIn(kProgressCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebRequestTest, TrickleWithLengthReportsRisingProgressAboutOnceASecond) {
  const std::string body(5000, 'x');
  server_.Script("/slow", testhttp::Trickle(body, 5s));
  MainClient client;
  Observer<MainClient> observer;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(observer.Download(client, server_.Url("/slow"), Target()));
  ASSERT_TRUE(WaitForCompletion(observer));
  // A loaded machine stretches the trickle; reports more than a second apart still fit
  // only once into every whole second the transfer took, plus the first.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  // Drains UI tasks left after the completion, so a trailing progress report would set
  // progressAfterCompletion.
  ASSERT_TRUE(ui_.RunUntilIdle());  // nothing may trail the completion

  EXPECT_TRUE(observer.data->success);
  EXPECT_EQ(testsupport::ReadFile(Target()), body);
  std::lock_guard lock(observer.mutex);
  // A 5 s trickle at about one report per second gives at least four.
  EXPECT_GE(observer.progress.size(), 4u);
  // For example, a transfer of 5.4 s truncates to 5 whole seconds, allowing at most 6 reports.
  EXPECT_LE(observer.progress.size(), static_cast<std::size_t>(seconds.count()) + 1);
  for (std::size_t i = 0; i < observer.progress.size(); ++i) {
    // The first report may come with the headers, before any body byte.
    EXPECT_GE(observer.progress[i], 0.0f);
    EXPECT_LE(observer.progress[i], 1.0f);
    if (i > 0) {
      EXPECT_GT(observer.progress[i], observer.progress[i - 1]);
    }
    // The total is the announced length of 5000 bytes, while the value stays within 0 to 1.
    EXPECT_EQ(observer.totals[i], 5000.0f);
    EXPECT_EQ(observer.progressUsers[i], &observer);
  }
  EXPECT_FALSE(observer.progressOffUiThread);
  EXPECT_FALSE(observer.progressAfterCompletion);
}

TEST_F(WebRequestTest, CompletionWaitsForProgressStillQueuedOnTheUiThread) {
  const std::string body(3000, 'q');
  server_.Script("/slow", testhttp::Trickle(body, 2500ms));
  MainClient client;
  Observer<MainClient> observer;
  ASSERT_TRUE(observer.Download(client, server_.Url("/slow"), Target()));
  // The UI thread is busy elsewhere while the whole transfer runs and ends.
  ASSERT_TRUE(testsupport::WaitFor([&] { return Exists(Target()); }));
  WaitForIdleWorker(client);  // the completion has been handed on
  // The completion has been handed on but has not run, because this download's progress is still
  // queued on the UI thread.
  EXPECT_FALSE(observer.completed);

  ASSERT_TRUE(WaitForCompletion(observer));
  ASSERT_TRUE(ui_.RunUntilIdle());
  // The queued reports were all delivered, and none came after the completion.
  EXPECT_GE(observer.ProgressCount(), 2u);
  EXPECT_FALSE(observer.progressAfterCompletion);
}

TEST_F(WebRequestTest, UnknownLengthReportsNoProgressButCompletes) {
  const std::string body(3000, 'y');
  // Without a length there is no total to report against, so no progress calls are expected.
  server_.Script("/slow", testhttp::Trickle(body, 2500ms, /*withLength=*/false));
  MainClient client;
  Observer<MainClient> observer;
  ASSERT_TRUE(observer.Download(client, server_.Url("/slow"), Target()));
  ASSERT_TRUE(WaitForCompletion(observer));
  EXPECT_TRUE(observer.data->success);
  EXPECT_EQ(testsupport::ReadFile(Target()), body);
  EXPECT_EQ(observer.ProgressCount(), 0u);
}

TEST_F(WebRequestTest, CallerThatWentAwayGetsNoCallbacksButTheFileIsMoved) {
  const std::string body(4000, 'z');
  server_.Script("/slow", testhttp::Trickle(body, 3s));
  MainClient client;
  Observer<MainClient> observer;
  ASSERT_TRUE(observer.Download(client, server_.Url("/slow"), Target()));
  ASSERT_TRUE(ui_.PumpUntil([&] { return observer.ProgressCount() > 0; }));
  // Plays a caller that went away; the transfer itself keeps going.
  observer.flag.reset();
  // Counts the reports already delivered, so any later one shows up as an increase.
  const std::size_t reportsBeforeLeaving = observer.ProgressCount();

  ASSERT_TRUE(testsupport::WaitFor([&] { return Exists(Target()); }));
  WaitForIdleWorker(client);
  ASSERT_TRUE(ui_.RunUntilIdle());
  // Drains the network thread again, so a completion, had one been sent, would have run before the
  // checks.
  ASSERT_TRUE(testsupport::RunPostedTasks(ui::kThreadNetwork));
  EXPECT_EQ(testsupport::ReadFile(Target()), body);
  EXPECT_FALSE(Exists(Temp()));
  EXPECT_EQ(observer.ProgressCount(), reportsBeforeLeaving);
  EXPECT_FALSE(observer.completed);
}

TEST_F(WebRequestTest, ShutdownAbortsASlowTransferPromptlyAndRefusesNewDownloads) {
  MainClient client;
  Observer<MainClient> observer;
  Observer<MainClient> queued;
  ASSERT_NO_FATAL_FAILURE(StartSlowAndQueued(client, observer, queued));

  const auto start = std::chrono::steady_clock::now();
  // Shutdown must abort the transfer rather than wait out the 60 s trickle.
  client.Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  ASSERT_TRUE(WaitForCompletion(observer));
  EXPECT_EQ(observer.data->resultCode, CURLE_ABORTED_BY_CALLBACK);
  EXPECT_FALSE(observer.data->success);
  // The aborted download leaves neither the target nor a partial temp.
  EXPECT_FALSE(Exists(Target()));
  EXPECT_FALSE(Exists(Temp())) << "an aborted transfer leaves no partial file";

  // The transfer still queued ends without sending anything, and its caller hears of it.
  ASSERT_TRUE(WaitForCompletion(queued));
  // -1 as for a URL refused before sending: nothing reached the server.
  EXPECT_EQ(queued.data->resultCode, -1);
  EXPECT_FALSE(queued.data->success);
  EXPECT_EQ(queued.data->state, 0);
  EXPECT_TRUE(server_.Requests("/queued").empty());
  EXPECT_FALSE(Exists(Target() + "2"));

  Observer<MainClient> late;
  // After Shutdown the client refuses new downloads, so DownloadFile returns false.
  EXPECT_FALSE(late.Download(client, server_.Url("/slow"), Target()));
}

// A quit aborts without waiting: the slow transfer ends, its partial file goes, and what
// was queued behind it sends nothing.
TEST_F(WebRequestTest, AbortTransfersEndsASlowDownloadAndRemovesItsPartialFile) {
  MainClient client;
  Observer<MainClient> observer;
  Observer<MainClient> queued;
  ASSERT_NO_FATAL_FAILURE(StartSlowAndQueued(client, observer, queued));

  // Unlike the Shutdown test, this one does not check whether later downloads are refused.
  client.AbortTransfers();
  ASSERT_TRUE(WaitForCompletion(observer));
  EXPECT_EQ(observer.data->resultCode, CURLE_ABORTED_BY_CALLBACK);
  EXPECT_FALSE(Exists(Temp()));
  EXPECT_FALSE(Exists(Target()));
  ASSERT_TRUE(WaitForCompletion(queued));
  EXPECT_EQ(queued.data->resultCode, -1);
  EXPECT_TRUE(server_.Requests("/queued").empty());
  // The queued download never started, so not even its temp was created.
  EXPECT_FALSE(Exists(Target() + "2.tmp~"));
}

TEST_F(WebRequestTest, MainProgramRunsOneTransferAtATimeInOrder) {
  // Each answer's body is its own path, trickled over 300 ms, so overlapping transfers would show
  // in the peak count.
  for (const char* path : {"/a", "/b", "/c"}) server_.Script(path, testhttp::Trickle(path, 300ms));
  MainClient client;
  Observer<MainClient> observers[3];
  const char* paths[] = {"/a", "/b", "/c"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(observers[i].Download(client, server_.Url(paths[i]), Target() + paths[i][1]));
  }
  for (auto& observer : observers) ASSERT_TRUE(WaitForCompletion(observer));
  // A peak of 1 means no two answers were in flight together.
  EXPECT_EQ(server_.PeakConcurrentAnswers(), 1u);
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // The server saw the requests in the order the downloads were started.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(requests[i].path, paths[i]);
}

TEST_F(WebRequestTest, SingletonServesDownloads) {
  server_.Script("/f", testhttp::Ok("from the singleton"));
  Observer<MainClient> observer;
  // The singleton is called without a user pointer or a progress callback. The lambda sets data
  // before completed, so the waiter finds the record.
  ASSERT_TRUE(eWebRequest::get_mutable_instance().DownloadFile(
      server_.Url("/f"), Target(), nullptr, observer.flag, nullptr,
      [&](std::shared_ptr<eWebRequest::eWebExchangeData> data, void*) {
        observer.data = std::move(data);
        observer.completed = true;
      }));
  ASSERT_TRUE(WaitForCompletion(observer));
  EXPECT_TRUE(observer.data->success);
  EXPECT_EQ(testsupport::ReadFile(Target()), "from the singleton");
}

// ---- The updater's configuration -----------------------------------------------------

TEST_F(WebRequestTest, UpdaterReportsPercentAndCompletesOnTheUiThread) {
  const std::string body(3000, 'u');
  server_.Script("/pkg", testhttp::Trickle(body, 2500ms));
  UpdaterClient client;
  Observer<UpdaterClient> observer;
  ASSERT_TRUE(observer.Download(client, server_.Url("/pkg"), Target()));
  ASSERT_TRUE(ui_.PumpUntil([&] { return observer.completed.load(); }, 20s));

  EXPECT_TRUE(observer.data->success);
  EXPECT_EQ(observer.data->timeout, webrequest::kDownloadTimeout);
  // The updater completes on the UI thread and hands back a null user pointer.
  EXPECT_EQ(observer.completionThread, ui::kThreadUI);
  EXPECT_EQ(observer.completionUser, nullptr);
  EXPECT_EQ(testsupport::ReadFile(Target()), body);
  std::lock_guard lock(observer.mutex);
  ASSERT_GE(observer.progress.size(), 2u);
  EXPECT_GT(observer.progress.back(), 1.0f);  // a percentage, not a fraction
  EXPECT_LE(observer.progress.back(), 100.0f);
  for (void* user : observer.progressUsers) EXPECT_EQ(user, nullptr);
  EXPECT_FALSE(observer.progressAfterCompletion);
}

TEST_F(WebRequestTest, UpdaterRunsFourTransfersAtOnce) {
  // Five downloads of one path, each answer lasting about 1.5 s, so four overlap while the fifth
  // waits.
  server_.Script("/pkg", testhttp::Trickle(std::string(1000, 'p'), 1500ms));
  UpdaterClient client;
  Observer<UpdaterClient> observers[5];
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(observers[i].Download(client, server_.Url("/pkg"), Target() + std::to_string(i)));
  }
  for (auto& observer : observers) ASSERT_TRUE(WaitForCompletion(observer));
  for (auto& observer : observers) EXPECT_TRUE(observer.data->success);
  // A peak of exactly 4 shows the updater's limit on transfers at once.
  EXPECT_EQ(server_.PeakConcurrentAnswers(), 4u);
}

// ---- In-memory requests (the transfer core) --------------------------------------------

struct MemoryCase {
  const char* name;
  bool updater;
  std::int32_t method;
  std::string postData;
  std::string sentMethod;  // what the server saw
};

// The main client honours the method and drops the body on GET. The updater ignores the method,
// POSTing whenever a body is given and GETting otherwise.
const MemoryCase kMemoryCases[] = {
    {"MainGet", false, webrequest::kMethodGet, "", "GET"},
    {"MainGetIgnoresABody", false, webrequest::kMethodGet, "a=1", "GET"},
    {"MainPost", false, webrequest::kMethodPost, "a=1", "POST"},
    {"MainPostWithoutBody", false, webrequest::kMethodPost, "", "POST"},
    {"UpdaterPostsAnyBody", true, webrequest::kMethodGet, "a=1", "POST"},
    {"UpdaterGetsWithoutBody", true, webrequest::kMethodPost, "", "GET"},
};

void PrintTo(const MemoryCase& row, std::ostream* out) { *out << row.name; }

class MemoryRequestTest : public WebRequestTest, public ::testing::WithParamInterface<MemoryCase> {};

template <class Client>
void RunMemoryCase(const MemoryCase& row, testhttp::Server& server) {
  // The handler echoes the received body, so the response shows what the server got.
  server.Script("/api", [](const testhttp::Request& request) { return testhttp::Ok("echo:" + request.body); });
  Client client;
  Record<Client> data;
  data.url = server.Url("/api?x=1");
  data.method = row.method;
  data.postData = row.postData;
  data.headers = {"X-Probe: 7"};
  // Perform runs on the calling thread and returns the success flag, so the record is complete
  // when it returns.
  EXPECT_TRUE(client.Perform(data));
  EXPECT_EQ(data.resultCode, 200);
  EXPECT_TRUE(data.success);
  // The response ends with an added NUL byte. MainPost expects "echo:a=1" plus NUL, and
  // MainGetIgnoresABody expects "echo:" plus NUL.
  const std::string expected = "echo:" + (row.sentMethod == "POST" ? row.postData : std::string()) + '\0';
  EXPECT_EQ(std::string(data.response.begin(), data.response.end()), expected);

  const auto requests = server.Requests("/api");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, row.sentMethod);
  EXPECT_EQ(requests[0].Header("X-Probe"), "7");
}

TEST_P(MemoryRequestTest, SendsTheMethodOfItsConfigurationAndCollectsTheBody) {
  if (GetParam().updater) {
    RunMemoryCase<UpdaterClient>(GetParam(), server_);
  } else {
    RunMemoryCase<MainClient>(GetParam(), server_);
  }
}

INSTANTIATE_TEST_SUITE_P(Configurations, MemoryRequestTest, ::testing::ValuesIn(kMemoryCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebRequestTest, InMemoryRequestSucceedsOnlyWith200AndHonoursItsTimeout) {
  server_.Script("/missing", testhttp::Status(404, "nope"));
  server_.Script("/slow", testhttp::Trickle("late", 5s));
  MainClient client;

  Record<MainClient> missing;
  missing.url = server_.Url("/missing");
  // A 404 is not a success for an in-memory request, yet its body is still collected with the
  // trailing NUL.
  EXPECT_FALSE(client.Perform(missing));
  EXPECT_EQ(missing.resultCode, 404);
  EXPECT_EQ(std::string(missing.response.begin(), missing.response.end()), std::string("nope") + '\0');

  Record<MainClient> slow;
  slow.url = server_.Url("/slow");
  // A timeout of 1 against a 5 s trickle ends the request with curl's timeout code.
  slow.timeout = 1;
  EXPECT_FALSE(client.Perform(slow));
  EXPECT_EQ(slow.resultCode, CURLE_OPERATION_TIMEDOUT);
}

// A body of more than 64 MiB fails an in-memory request instead of growing without end.
struct MemoryCapCase {
  const char* name;
  std::uint64_t size;
  bool withLength;
  bool kept;
};

void PrintTo(const MemoryCapCase& row, std::ostream* out) { *out << row.name; }

class MemoryCapTest : public WebRequestTest, public ::testing::WithParamInterface<MemoryCapCase> {};

TEST_P(MemoryCapTest, KeepsBodiesUpToTheCapOnly) {
  const MemoryCapCase& row = GetParam();
  // A sparse file: no disk space, zeros when read.
  const std::string body = testsupport::WriteFile(testsupport::TestDir() + "body", "");
  fs::resize_file(body, row.size);
  testhttp::Answer answer = testhttp::FileBody(body);
  // Decides whether the size is announced up front or only discovered while the body arrives.
  answer.withLength = row.withLength;
  server_.Script("/big", answer);
  MainClient client;
  Record<MainClient> data;
  data.url = server_.Url("/big");
  EXPECT_EQ(client.Perform(data), row.kept);
  EXPECT_EQ(data.success, row.kept);
  EXPECT_EQ(data.resultCode, row.kept ? 200 : CURLE_FILESIZE_EXCEEDED);
  // On success the response is the body plus the trailing NUL. On failure only the NUL is left, so
  // kMaxInMemoryBody + 1 gives a response of size 1.
  EXPECT_EQ(data.response.size(), row.kept ? row.size + 1 : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, MemoryCapTest,
    ::testing::Values(MemoryCapCase{"AtTheCap", webrequest::kMaxInMemoryBody, true, true},
                      MemoryCapCase{"OverTheCapAnnounced", webrequest::kMaxInMemoryBody + 1, true, false},
                      MemoryCapCase{"OverTheCapUnannounced", webrequest::kMaxInMemoryBody + 1, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A file path alone, without the download method, does not make Perform write a file. The body
// stays in memory, nothing appears at the target, and 206 counts as success.
TEST_F(WebRequestTest, RecordWithATargetButNoDownloadStateIsServedInMemoryWithTheDownloadStatuses) {
  server_.Script("/api", testhttp::Partial("tail", 4, 8));
  MainClient client;
  Record<MainClient> data;
  data.url = server_.Url("/api");
  data.filePath = Target();
  EXPECT_TRUE(client.Perform(data));
  EXPECT_EQ(data.resultCode, 206);
  EXPECT_TRUE(data.success);
  EXPECT_EQ(std::string(data.response.begin(), data.response.end()), std::string("tail") + '\0');
  EXPECT_FALSE(Exists(Target()));
}

}  // namespace
