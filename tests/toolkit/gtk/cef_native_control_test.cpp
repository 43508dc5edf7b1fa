// The browser control over WebKitGTK, in a real window (run under Xvfb).

#include "toolkit/gtk/cef_native_control.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <nlohmann/json.hpp>

#include "tests/support/test_env.h"
#include "tests/toolkit/gtk/browser_fixture.h"
#include "toolkit/gtk/modal_dialogs.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct Sink : ui::CefControlEvent {
  void OnLoadEnd(int status) override { load_ends.push_back(status); }
  void OnTitleChange(const std::string& title) override { this->title = title; }
  void OnUrlChange(const std::string& url) override { this->url = url; }
  void OnDevToolsStateChange(bool attached) override { dev_tools.push_back(attached); }
  void OnPageClosing() override { ++page_closings; }
  std::vector<int> load_ends;
  int page_closings = 0;
  std::string title, url;
  std::vector<bool> dev_tools;
};

// The page reports through the native function "report": [what, value].
class CefNativeControlTest : public gtk_test::BrowserFixture {
 protected:
  void SetUp() override {
    BrowserFixture::SetUp();
    control_ = std::make_unique<ui::CefNativeControl>();
    control_->SetEventSink(&sink_);
    control_->RegisterCppFunc("report", [this](const std::string& params, ui::ReportResultFunction) {
      const json report = json::parse(params);
      reports_[report.at(0).get<std::string>()] = report.at(1);
    });
    ShowInWindow(*control_);
  }
  void TearDown() override {
    control_.reset();
    BrowserFixture::TearDown();
  }

  bool WaitForReport(const std::string& what) {
    return RunUntil([&] { return reports_.contains(what); });
  }
  bool LoadAndWait(const std::string& url) {
    const std::size_t ends = sink_.load_ends.size();
    control_->LoadURL(url);
    return RunUntil([&] { return sink_.load_ends.size() > ends; });
  }

  Sink sink_;
  std::unique_ptr<ui::CefNativeControl> control_;
  std::map<std::string, json> reports_;
};

const char kReport[] = "<script>const report = (what, value) => NimCefWebInstance.call('report', [what, value]);</script>";

TEST_F(CefNativeControlTest, LoadEndCarriesTheStatusAndTheShownUrlAndTitle) {
  pages_->Add("/page.html", "<title>页面</title><p>x</p>");
  ASSERT_TRUE(LoadAndWait("test:///page.html"));
  EXPECT_EQ(sink_.load_ends.back(), 200);
  EXPECT_EQ(control_->GetURL(), "test:///page.html");
  EXPECT_EQ(sink_.url, "test:///page.html");
  EXPECT_TRUE(RunUntil([&] { return sink_.title == "页面"; }));

  pages_->Add("/missing.html", "<p>not here</p>", "text/html", 404);
  ASSERT_TRUE(LoadAndWait("test:///missing.html"));
  EXPECT_EQ(sink_.load_ends.back(), 404);
  EXPECT_EQ(control_->GetURL(), "test:///missing.html");
}

TEST_F(CefNativeControlTest, SchemeRequestsKnowWhatTheViewsMainFrameShows) {
  pages_->Add("/first.html", std::string(kReport) +
                                 "<script>fetch('data.txt').then(() => report('fetched', 1));</script>");
  pages_->Add("/data.txt", "data", "text/plain");
  control_->LoadURL("test:///first.html");
  ASSERT_TRUE(WaitForReport("fetched"));
  const std::vector<ui::SchemeRequest> requests = pages_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].url, "test:///first.html");
  EXPECT_TRUE(requests[0].main_frame_load);
  EXPECT_EQ(requests[0].main_frame_url, "");  // nothing shown yet
  EXPECT_EQ(requests[1].url, "test:///data.txt");
  EXPECT_FALSE(requests[1].main_frame_load);
  EXPECT_EQ(requests[1].main_frame_url, "test:///first.html");
}

TEST_F(CefNativeControlTest, PageCallsReachRegisteredFunctionsAndGetTheirReplies) {
  std::vector<std::string> echo_params;
  control_->RegisterCppFunc("echo", [&](const std::string& params, ui::ReportResultFunction reply) {
    EXPECT_EQ(ui::ThreadManager::CurrentThreadId(), ui::kThreadUI);
    echo_params.push_back(params);
    reply(false, params);
  });
  control_->RegisterCppFunc("fail", [](const std::string&, ui::ReportResultFunction reply) {
    reply(true, "plain text");
  });
  control_->RegisterCppFunc("silent", [](const std::string&, ui::ReportResultFunction) {});
  pages_->Add("/bridge.html", std::string(kReport) + R"(<script>
    NimCefWebInstance.call('silent', {}, () => report('silent', 'called'));
    NimCefWebInstance.call('echo', {a: 1, s: '中"\'\\<\/script>'}, (error, result) => report('echo', {error, result}));
    NimCefWebInstance.call('echo', (error, result) => report('echo-none', {error, result}));
    NimCefWebInstance.call('fail', 5, (error, result) => report('fail', {error, result}));
    NimCefWebInstance.call('missing', {}, (error, result) => report('missing', {error, result}));
    NimCefWebInstance.call('echo', 'text', (error, result) => report('last', {error, result}));
  </script>)");
  control_->LoadURL("test:///bridge.html");
  // Calls are answered, and reports made, in the order of the calls: the others and any
  // answer to 'silent', called first, came before the last.
  ASSERT_TRUE(WaitForReport("last"));

  EXPECT_EQ(reports_["echo"], json::parse(R"({"error":null,"result":{"a":1,"s":"中\"'\\</script>"}})"));
  EXPECT_EQ(echo_params.at(0), R"({"a":1,"s":"中\"'\\</script>"})");
  EXPECT_EQ(echo_params.at(1), "");
  EXPECT_EQ(reports_["echo-none"], json::parse(R"({"error":null,"result":""})"));
  EXPECT_EQ(reports_["fail"], json::parse(R"({"error":"plain text","result":null})"));
  EXPECT_EQ(reports_["missing"], json::parse(R"({"error":{"message":"Function does not exist."},"result":null})"));
  EXPECT_EQ(reports_["last"], json::parse(R"({"error":null,"result":"text"})"));
  EXPECT_EQ(echo_params.at(2), R"("text")");
  EXPECT_FALSE(reports_.contains("silent"));  // a function that never replies never calls back
}

TEST_F(CefNativeControlTest, CallsIntoThePageFindTheFrameByNameAndCarryTheirArgumentsAsData) {
  const std::string odd_frame = "frame \"');window.hacked=1;//";
  const std::string odd_function = "fn`${x}\"'";
  pages_->Add("/child.html", std::string(kReport) + R"(<script>
    NimCefWebInstance.register('where', (arg) => ({arg, where: 'child'}));
    report('child', 'ready');
  </script>)");
  pages_->Add("/frames.html", std::string(kReport) + R"(<script>
    NimCefWebInstance.register('where', (arg) => ({arg, where: 'main'}));
    NimCefWebInstance.register()" + json(odd_function).dump() + R"(, () => 'odd');
    NimCefWebInstance.register('slow', (arg) => new Promise((ok) => setTimeout(() => ok(arg * 2), 10)));
    NimCefWebInstance.register('hacked', () => window.hacked === undefined && !document.querySelector('iframe').contentWindow.hacked);
  </script><iframe name="frame &quot;');window.hacked=1;//" src="test:///child.html"></iframe>)");
  control_->LoadURL("test:///frames.html");
  ASSERT_TRUE(WaitForReport("child"));

  std::map<std::string, std::pair<bool, std::string>> replies;
  auto call = [&](const std::string& key, const std::string& function, const std::string& arg,
                  const std::string& frame) {
    return control_->CallJSFunction(
        function, arg, [&replies, key](bool error, const std::string& result) { replies[key] = {error, result}; },
        frame);
  };
  const std::string payload = R"({"quote":"\"'`</script><!--","line":"\u2028","中":"文"})";
  ASSERT_TRUE(call("main", "where", payload, ""));
  ASSERT_TRUE(call("child", "where", payload, odd_frame));
  ASSERT_TRUE(call("odd", odd_function, "{}", ""));
  ASSERT_TRUE(call("slow", "slow", "21", ""));
  ASSERT_TRUE(call("no-function", "nothing", "{}", ""));
  ASSERT_TRUE(call("no-frame", "where", "{}", "no such frame"));
  ASSERT_TRUE(call("bad-json", "where", "{", ""));
  ASSERT_TRUE(call("hacked", "hacked", "", ""));
  ASSERT_TRUE(RunUntil([&] { return replies.size() == 8; }));

  EXPECT_EQ(json::parse(replies["main"].second), json::parse(R"({"arg":)" + payload + R"(,"where":"main"})"));
  EXPECT_FALSE(replies["main"].first);
  EXPECT_EQ(json::parse(replies["child"].second), json::parse(R"({"arg":)" + payload + R"(,"where":"child"})"));
  EXPECT_EQ(replies["odd"], std::make_pair(false, std::string(R"("odd")")));
  EXPECT_EQ(replies["slow"], std::make_pair(false, std::string("42")));
  EXPECT_TRUE(replies["no-function"].first);
  EXPECT_NE(replies["no-function"].second.find("Function does not exist."), std::string::npos);
  EXPECT_TRUE(replies["no-frame"].first);
  EXPECT_TRUE(replies["bad-json"].first);
  EXPECT_EQ(replies["hacked"], std::make_pair(false, std::string("true")));
}

// A call into the page that answers a page call travels in that call's reply when it was
// made while the reply was open and nothing called before it is still on its way; either
// way the page sees the same calls, in the order they were made, in the frame named. When
// an earlier direct call has reached the page is the engine's timing, so only a step that
// follows steps without direct calls is sure of the reply road.
TEST_F(CefNativeControlTest, CallsThatAnswerAPageCallKeepTheirOrderOnBothRoads) {
  std::map<std::string, ui::PageCallRoad> roads;
  control_->RegisterCppFunc("cmd", [&](const std::string& params, ui::ReportResultFunction) {
    const std::string what = json::parse(params).get<std::string>();
    const std::string frame = what.find("kid") != std::string::npos ? "kid" : "";
    const ui::PageCallId call = control_->RunningPageCall();  // 0 for a frame's call: no reply road
    const auto answer = [&, call, what, frame] {
      roads[what] = control_->CallJSFunctionInReply(call, "seen", json(what + " answer").dump(), frame);
    };
    const auto event = [&, what, frame] {
      control_->CallJSFunction("seen", json(what + " event").dump(), nullptr, frame);
    };
    // "alone" is answered and nothing else: no direct call is on its way after it.
    if (what == "alone") {
      ui::ThreadManager::PostTask(ui::kThreadUI, answer);
      return;
    }
    const bool event_first = what == "between";
    ui::ThreadManager::PostTask(ui::kThreadUI, event_first ? ui::Task(event) : ui::Task(answer));
    ui::ThreadManager::PostTask(ui::kThreadUI, event_first ? ui::Task(answer) : ui::Task(event));
  });
  // Each step starts once the page has seen what the step before called.
  pages_->Add("/kid.html", R"(<script>
    NimCefWebInstance.register('seen', (x) => top.record('kid:' + x));
    window.callCmd = (what) => NimCefWebInstance.call('cmd', what);
  </script>)");
  pages_->Add("/steps.html", std::string(kReport) + R"HTML(<script>
    const log = [];
    const steps = [[1, () => NimCefWebInstance.call('cmd', 'alone')],
                   [2, () => NimCefWebInstance.call('cmd', 'to-kid')],
                   [2, () => NimCefWebInstance.call('cmd', 'between')],
                   [2, () => frames.kid.callCmd('kid')]];
    let seen_by_step = 0;
    const next = () => {
      if (!steps.length) return report('log', log);
      const [calls, step] = steps.shift();
      seen_by_step = log.length + calls;
      step();
    };
    window.record = (x) => {
      log.push(x);
      if (log.length === seen_by_step) setTimeout(next, 0);
    };
    NimCefWebInstance.register('seen', (x) => record(x));
  </script><iframe name="kid" src="test:///kid.html" onload="next()"></iframe>)HTML");
  control_->LoadURL("test:///steps.html");
  ASSERT_TRUE(WaitForReport("log"));
  EXPECT_EQ(reports_["log"], json::parse(R"(["alone answer", "kid:to-kid answer", "kid:to-kid event",
      "between event", "between answer", "kid:kid answer", "kid:kid event"])"));
  EXPECT_EQ(roads["alone"], ui::PageCallRoad::kInReply);   // nothing was called before it
  EXPECT_EQ(roads["to-kid"], ui::PageCallRoad::kInReply);  // the one call before it rode a reply
  EXPECT_EQ(roads["between"], ui::PageCallRoad::kDirect);  // its own event was still on its way
  EXPECT_EQ(roads["kid"], ui::PageCallRoad::kDirect);      // only the main frame takes calls in replies
}

TEST_F(CefNativeControlTest, ScriptDialogsCarryTheAppsTitleAndReturnTheUsersAnswer) {
  pages_->Add("/dialogs.html", std::string(kReport) + R"(<script>window.onload = () => {
    alert('hello');
    report('confirm', confirm('sure?'));
    report('prompt', prompt('name?', 'default'));
    report('prompt-cancelled', prompt('again?', 'x'));
  };</script>)");
  control_->LoadURL("test:///dialogs.html");
  // Answers the next dialog: its message label, after setting the prompt's entry text.
  auto answer = [&](gint response, const char* entry_text) {
    GtkWidget* dialog = nullptr;
    EXPECT_TRUE(RunUntil([&] { return (dialog = FindToplevel("js_dialog")) != nullptr; }));
    if (!dialog) return;
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), gtk_test::kTestDialogTitle);
    if (entry_text) {
      GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))));
      for (GList* it = children; it; it = it->next) {
        if (GTK_IS_ENTRY(it->data)) gtk_entry_set_text(GTK_ENTRY(it->data), entry_text);
      }
      g_list_free(children);
    }
    gtk_dialog_response(GTK_DIALOG(dialog), response);
  };
  answer(GTK_RESPONSE_OK, nullptr);
  answer(GTK_RESPONSE_CANCEL, nullptr);
  answer(GTK_RESPONSE_OK, "张三");
  answer(GTK_RESPONSE_CANCEL, "ignored");
  ASSERT_TRUE(WaitForReport("prompt-cancelled"));
  EXPECT_EQ(reports_["confirm"], false);
  EXPECT_EQ(reports_["prompt"], "张三");
  EXPECT_EQ(reports_["prompt-cancelled"], nullptr);
  EXPECT_EQ(FindToplevel("js_dialog"), nullptr);
}

TEST_F(CefNativeControlTest, PermissionRequestsFollowTheAppsPolicy) {
  const std::string page = std::string(kReport) +
                           R"(<script>navigator.geolocation.getCurrentPosition(() => report('permission', 'granted'),
        (e) => report('permission', e.code === e.PERMISSION_DENIED ? 'denied' : 'granted'));</script>)";
  // A denied location request fails with PERMISSION_DENIED; a granted one goes on (and
  // fails later without a location service).
  pages_->Add("/page.html", page);
  control_->LoadURL("test://deny/page.html");
  ASSERT_TRUE(WaitForReport("permission"));
  EXPECT_EQ(reports_["permission"], "denied");
  reports_.clear();
  control_->LoadURL("test://grant/page.html");
  ASSERT_TRUE(WaitForReport("permission"));
  EXPECT_EQ(reports_["permission"], "granted");
}

// Without a user gesture, the page asks for notifications (promise and callback), queries
// the state, then shows one and reports which of its events came first.
constexpr char kNotifyingPage[] = R"(<script>(async () => {
  const seen = {before: Notification.permission};
  seen.request = await Notification.requestPermission();
  seen.callback = await new Promise((resolve) => Notification.requestPermission(resolve));
  seen.after = Notification.permission;
  seen.query = (await navigator.permissions.query({name: 'notifications'})).state;
  seen.event = await new Promise((resolve) => {
    const notification = new Notification('标题 title', {body: '正文 body'});
    for (const type of ['show', 'close', 'error']) notification.addEventListener(type, () => resolve(type));
  });
  report('notify', seen);
})();</script>)";

// The engine grants notifications to the app's origin "test://notify"; the app's decision
// for the page answers its questions and lets its notification on to the engine's desktop
// handler (here the test's, connected after the control's), or closes it unseen. A page of
// another origin also finds the engine refusing it.
TEST_F(CefNativeControlTest, NotificationsFollowTheAppsPolicyWithoutAUserGesture) {
  const gtk_test::ShownNotifications desktop(control_->web_view());
  pages_->Add("/page.html", std::string(kReport) + kNotifyingPage);
  const struct {
    const char* url;
    json seen;
    std::size_t shown;
  } cases[] = {
      {"test://notify/page.html?grant",
       {{"before", "granted"}, {"request", "granted"}, {"callback", "granted"}, {"after", "granted"},
        {"query", "granted"}, {"event", "show"}},
       1},
      // The engine's grant is the origin's; the app refuses this page of it. A refused
      // page's query gets the engine's own answer.
      {"test://notify/page.html",
       {{"before", "granted"}, {"request", "denied"}, {"callback", "denied"}, {"after", "granted"},
        {"query", "prompt"}, {"event", "close"}},
       1},
      {"test://other/page.html",
       {{"before", "default"}, {"request", "denied"}, {"callback", "denied"}, {"after", "default"},
        {"query", "prompt"}, {"event", "error"}},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    reports_.clear();
    control_->LoadURL(c.url);
    ASSERT_TRUE(WaitForReport("notify"));
    EXPECT_EQ(reports_["notify"], c.seen);
    EXPECT_EQ(desktop.shown().size(), c.shown);
  }
  ASSERT_FALSE(desktop.shown().empty());
  EXPECT_EQ(desktop.shown().front(), gtk_test::ShownNotifications::Shown("标题 title", "正文 body"));
}

// The control's GLib callbacks run its owner's code; an exception thrown there is
// logged and dropped instead of ending the process.
TEST_F(CefNativeControlTest, ExceptionsOfRepliesAndEventsStayInsideTheControl) {
  struct ThrowingSink : Sink {
    void OnLoadEnd(int status) override {
      Sink::OnLoadEnd(status);
      throw std::runtime_error("sink");
    }
  } throwing_sink;
  control_->SetEventSink(&throwing_sink);
  pages_->Add("/page.html", "<script>NimCefWebInstance.register('f', () => 1);</script>");
  control_->LoadURL("test:///page.html");
  ASSERT_TRUE(RunUntil([&] { return !throwing_sink.load_ends.empty(); }));

  bool thrown = false;
  ASSERT_TRUE(control_->CallJSFunction("f", "{}", [&](bool, const std::string&) {
    thrown = true;
    throw std::runtime_error("reply");
  }));
  ASSERT_TRUE(RunUntil([&] { return thrown; }));
  std::string answer;
  ASSERT_TRUE(control_->CallJSFunction("f", "{}", [&](bool, const std::string& result) { answer = result; }));
  EXPECT_TRUE(RunUntil([&] { return answer == "1"; }));
  control_->SetEventSink(&sink_);
}

TEST_F(CefNativeControlTest, WithoutABrowserNothingCanBeCalled) {
  ui::CefNativeControl bare;
  EXPECT_FALSE(bare.HasBrowser());
  EXPECT_FALSE(bare.CallJSFunction("f", "{}", nullptr, ""));
  EXPECT_EQ(bare.GetURL(), "");
}

TEST_F(CefNativeControlTest, DownloadsAreNeverSaved) {
  pages_->Add("/page.html", std::string(kReport) + R"(<a id="a" href="test:///data.bin" download="d.bin">x</a>
    <script>window.onload = () => { document.getElementById('a').click(); report('clicked', 1); };</script>)");
  pages_->Add("/data.bin", "0123456789", "application/x-unknown-binary");
  ASSERT_TRUE(LoadAndWait("test:///page.html"));
  ASSERT_TRUE(WaitForReport("clicked"));
  control_->LoadURL("test:///data.bin");
  RunFor(500ms);
  EXPECT_EQ(control_->GetURL(), "test:///page.html");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(testsupport::TestDir())) {
    EXPECT_NE(entry.path().filename(), "d.bin");
    EXPECT_NE(entry.path().filename(), "data.bin");
  }
}

TEST_F(CefNativeControlTest, QuitEndsTheLoopOnlyOnceTheLastBrowserHasClosed) {
  pages_->Add("/page.html", "<p>x</p>");
  ASSERT_TRUE(LoadAndWait("test:///page.html"));
  ui::CefManager* manager = ui::CefManager::GetInstance();
  ASSERT_EQ(manager->browser_count(), 1u);
  manager->PostQuitMessage(3);
  bool closed_by_test = false;
  const guint close_later = g_timeout_add(300, [](gpointer flag) -> gboolean {
    *static_cast<bool*>(flag) = true;
    ui::CefManager::GetInstance()->CloseAllBrowsers();
    return G_SOURCE_REMOVE;
  }, &closed_by_test);
  bool timed_out = false;
  const guint watchdog = g_timeout_add(60000, [](gpointer flag) -> gboolean {
    *static_cast<bool*>(flag) = true;
    ui::UiMessageLoop::QuitCurrent();
    return G_SOURCE_REMOVE;
  }, &timed_out);
  loop_->Run();
  ASSERT_FALSE(timed_out);
  g_source_remove(watchdog);
  if (!closed_by_test) g_source_remove(close_later);
  EXPECT_TRUE(closed_by_test);  // the loop did not end while the browser lived
  EXPECT_EQ(manager->browser_count(), 0u);
  EXPECT_FALSE(control_->HasBrowser());
  EXPECT_EQ(manager->exit_code(), 3);
}

// A closing page runs its leave handlers while its view still exists, so the native
// calls they make arrive; a page that keeps working past the bound is closed all the same.
TEST_F(CefNativeControlTest, ClosingRunsThePagesLeaveHandlersBeforeTheViewGoes) {
  pages_->Add("/leave.html", std::string(kReport) + R"(<script>
    for (const type of ['beforeunload', 'pagehide', 'unload']) {
      window.addEventListener(type, () => report(type, location.pathname));
    }
    if (location.search === '?stuck') window.addEventListener('pagehide', () => { for (;;) {} });
  </script>)");
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "forced" : "asking the page");
    reports_.clear();
    sink_.page_closings = 0;
    ASSERT_TRUE(LoadAndWait("test:///leave.html"));
    control_->CloseBrowser(force);
    ASSERT_TRUE(RunUntil([&] { return !control_->HasBrowser(); }));
    for (const char* type : {"beforeunload", "pagehide", "unload"}) EXPECT_EQ(reports_[type], "/leave.html") << type;
    EXPECT_EQ(ui::CefManager::GetInstance()->browser_count(), 0u);
    // The sink hears when the page let the browser go; a forced close needs nobody's leave.
    EXPECT_EQ(sink_.page_closings, force ? 0 : 1);
  }

  ASSERT_TRUE(LoadAndWait("test:///leave.html?stuck"));
  const auto closing = std::chrono::steady_clock::now();
  control_->CloseBrowser(true);
  ASSERT_TRUE(RunUntil([&] { return !control_->HasBrowser(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - closing, std::chrono::seconds(ui::CefNativeControl::kUnloadBoundSeconds));
}

// What a quit does with open dialogs: each is answered "cancel" and goes, also one that
// runs its own loop as a file picker does.
TEST_F(CefNativeControlTest, ClosingTheModalDialogsAnswersEachAsCancel) {
  pages_->Add("/ask.html", std::string(kReport) + R"(<script>
    window.onload = () => setTimeout(() => report('confirm', confirm('sure?')), 0);</script>)");
  control_->LoadURL("test:///ask.html");
  ASSERT_TRUE(RunUntil([&] { return FindToplevel("js_dialog") != nullptr; }));
  EXPECT_EQ(ui::OpenModalDialogCount(), 1u);
  ui::CloseModalDialogs();
  ASSERT_TRUE(WaitForReport("confirm"));
  EXPECT_EQ(reports_["confirm"], false);
  EXPECT_EQ(FindToplevel("js_dialog"), nullptr);

  GtkWidget* picker = gtk_file_chooser_dialog_new("picker", nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "取消",
                                                  GTK_RESPONSE_CANCEL, "打开", GTK_RESPONSE_ACCEPT, nullptr);
  ui::TrackModalDialog(picker);
  ui::ThreadManager::PostTask(ui::kThreadUI, [] { ui::CloseModalDialogs(); });
  EXPECT_EQ(gtk_dialog_run(GTK_DIALOG(picker)), GTK_RESPONSE_NONE);
  EXPECT_EQ(ui::OpenModalDialogCount(), 0u);
}

// GTK drops a window's close request while a modal dialog holds the grab; a tracked
// dialog is answered "cancel" first and the request reaches its window.
TEST_F(CefNativeControlTest, AWindowsCloseRequestClosesTheModalDialogsFirst) {
  GtkWidget* window = gtk_widget_get_toplevel(control_->widget());
  ASSERT_TRUE(GTK_IS_WINDOW(window));
  int close_requests = 0;
  const gulong handler = g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer count) {
                                            ++*static_cast<int*>(count);
                                            return TRUE;  // the window stays for the test
                                          }),
                                          &close_requests);
  GtkWidget* picker = gtk_file_chooser_dialog_new("picker", GTK_WINDOW(window), GTK_FILE_CHOOSER_ACTION_OPEN, "取消",
                                                  GTK_RESPONSE_CANCEL, nullptr);
  gtk_window_set_modal(GTK_WINDOW(picker), TRUE);
  ui::TrackModalDialog(picker);
  gtk_widget_show(picker);
  ASSERT_TRUE(RunUntil([&] { return gtk_widget_get_mapped(picker) && gtk_grab_get_current() != nullptr; }));

  GdkEvent* request = gdk_event_new(GDK_DELETE);
  request->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
  gdk_event_put(request);
  gdk_event_free(request);
  EXPECT_TRUE(RunUntil([&] { return close_requests == 1; }, 30s));
  EXPECT_EQ(ui::OpenModalDialogCount(), 0u) << "the picker was answered first";
  g_signal_handler_disconnect(window, handler);
}

TEST_F(CefNativeControlTest, DeveloperToolsShowInTheirContainerOnlyWithDeveloperExtras) {
  ui::CefNativeControl container;
  ShowInWindow(container);
  pages_->Add("/page.html", "<p>x</p>");
  ASSERT_TRUE(LoadAndWait("test:///page.html"));
  EXPECT_FALSE(control_->AttachDevTools(&container));

  ui::CefManager::GetInstance()->SetDeveloperExtras(true);
  ASSERT_TRUE(control_->AttachDevTools(&container));
  EXPECT_TRUE(control_->IsAttachedDevTools());
  ASSERT_TRUE(RunUntil([&] { return !sink_.dev_tools.empty(); }));
  EXPECT_TRUE(sink_.dev_tools.back());
  GList* children = gtk_container_get_children(GTK_CONTAINER(container.widget()));
  EXPECT_EQ(g_list_length(children), 1u);
  EXPECT_FALSE(container.HasBrowser());  // the container shows the tools, it has no page of its own
  g_list_free(children);

  control_->DettachDevTools();
  ASSERT_TRUE(RunUntil([&] { return !sink_.dev_tools.back(); }));
  EXPECT_FALSE(control_->IsAttachedDevTools());
}

}  // namespace
