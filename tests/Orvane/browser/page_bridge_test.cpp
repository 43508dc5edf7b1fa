// The page bridge against the fake browser control and a router of the test's own.

#include "Orvane/browser/page_bridge.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "tests/support/fake_cef_control.h"
#include "tests/support/test_env.h"
#include "tests/support/ui_thread.h"

namespace {

using testsupport::FakeCefControl;

// The program's archive path, and a page inside it that OwnPages(kOwnPack) counts as own; the
// fixture's control starts on that page.
constexpr char kOwnPack[] = "/opt/app/ui.pack";
constexpr char kOwnPage[] = "xpack:///opt/app/ui.pack/html/index.html";

// One recorded handler call: the control it came from and the param, asyncID and ddframe the
// handler saw.
struct HandlerCall {
  ui::CefControl* control;
  std::string param, asyncID, ddframe;
  bool operator==(const HandlerCall&) const = default;
};

class PageBridgeTest : public ::testing::Test {
 protected:
  PageBridgeTest() {
    // Two probes beside the real commands: "probe" and the empty name.
    for (const char* name : {"probe", ""}) {
      // Each probe records its own table name, so a test can tell which entry ran; the cases show
      // that an envelope which can't be read runs the empty-named entry.
      router_.AddHandler(name, [this, name](const PageCall& call, const std::string& param) {
        calls_.push_back({name, {call.control(), param, call.id(), call.frame()}});
      });
    }
    // Loading and committing makes the shown page the program's own, so calls from the control are
    // taken.
    control_.LoadURL(kOwnPage);
    control_.CommitLoad();
  }

  // The single handler call a text caused, or nothing when none or more than one handler ran.
  std::optional<HandlerCall> CallOnce(const std::string& text) {
    calls_.clear();
    bridge_.CallNaviteFunc(&control_, text);
    if (calls_.size() != 1) return std::nullopt;
    return calls_[0].second;
  }

  testsupport::UiThread ui_thread_;
  eJSRouteCmd router_{testsupport::TestDir()};
  PageBridge bridge_{router_, OwnPages(kOwnPack)};
  FakeCefControl control_;
  // Pairs of the table entry that ran and what it received, in call order.
  std::vector<std::pair<std::string, HandlerCall>> calls_;
};

struct EnvelopeCase {
  const char* text;
  const char* handler;  // the table entry that runs
  const char* param;
  const char* asyncID;
  const char* ddframe;
};

TEST_F(PageBridgeTest, EnvelopesAreReadByTheirRules) {
  // Rules the cases pin: a missing, null or empty param gives "{}"; an object param keeps the name
  // but empties param, asyncID and ddframe; a numeric asyncID keeps param but empties asyncID and
  // ddframe; a JSON string holding an envelope is unwrapped once; key order doesn't matter;
  // anything without a string name runs the empty entry with "{}".
  const EnvelopeCase cases[] = {
      {R"({"name":"probe","param":"{\"a\":1}","asyncID":"7","ddframe":"f"})", "probe", R"({"a":1})", "7", "f"},
      {R"({"name":"probe","asyncID":"7"})", "probe", "{}", "7", ""},
      {R"({"name":"probe","param":null,"asyncID":"7"})", "probe", "{}", "7", ""},
      {R"({"name":"probe","param":"","asyncID":"7"})", "probe", "{}", "7", ""},
      {R"({"name":"probe","param":{"a":1},"asyncID":"7","ddframe":"f"})", "probe", "{}", "", ""},
      {R"("{\"name\":\"probe\",\"param\":\"x\",\"asyncID\":\"7\",\"ddframe\":\"f\"}")", "probe", "x", "7", "f"},
      {R"({"name":"probe","param":"x","asyncID":7,"ddframe":"f"})", "probe", "x", "", ""},
      {R"({"ddframe":"f","asyncID":"7","param":"x","name":"probe"})", "probe", "x", "7", "f"},
      {"not json", "", "{}", "", ""},
      {R"([1,2])", "", "{}", "", ""},
      {R"({"name":5,"param":"x"})", "", "{}", "", ""},
      {R"("\"{\\\"name\\\":\\\"probe\\\"}\"")", "", "{}", "", ""},  // quoted twice: not unwrapped again
  };
  for (const EnvelopeCase& c : cases) {
    calls_.clear();
    bridge_.CallNaviteFunc(&control_, c.text);
    ASSERT_EQ(calls_.size(), 1u) << c.text;
    EXPECT_EQ(calls_[0].first, c.handler) << c.text;
    EXPECT_EQ(calls_[0].second, (HandlerCall{&control_, c.param, c.asyncID, c.ddframe})) << c.text;
  }
}

TEST_F(PageBridgeTest, AnUnknownNameRunsNothingButTheControlIsRemembered) {
  EXPECT_EQ(router_.control(), nullptr);
  // Names are case sensitive: "Probe" matches no entry, yet the router's control is still set to
  // the calling control.
  EXPECT_FALSE(CallOnce(R"({"name":"Probe","param":"{}","asyncID":"1"})"));
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(router_.control(), &control_);
}

TEST_F(PageBridgeTest, RegistersOnceAtTheFirstLoadEndAndGreetsThePageOnce) {
  bridge_.OnLoadEnd(nullptr);  // no browser control yet: nothing, and no flag
  EXPECT_FALSE(bridge_.registered());
  // The second load end neither registers the functions again nor greets the page twice.
  bridge_.OnLoadEnd(&control_);
  bridge_.OnLoadEnd(&control_);
  EXPECT_TRUE(bridge_.registered());
  EXPECT_EQ(control_.registered_functions(),
            (std::vector<std::string>{"ShowMessageBox", "OnDropFilesToBrowser", "CallNaviteFunc",
                                      "CallNaviteFuncFileEdit"}));
  EXPECT_TRUE(control_.page_calls().empty());  // the greeting is posted, not called inside the event
  // Running thread 0's queue delivers the greeting: SoftInvokerInit with a fixed argument and no
  // frame name.
  ASSERT_TRUE(ui_thread_.RunUntilIdle());
  ASSERT_EQ(control_.page_calls().size(), 1u);
  EXPECT_EQ(control_.page_calls()[0].function, "SoftInvokerInit");
  EXPECT_EQ(control_.page_calls()[0].json_params, R"({"dummy":"sb"})");
  EXPECT_EQ(control_.page_calls()[0].frame, "");
}

TEST_F(PageBridgeTest, RegisteredFunctionsDispatchAndOnlyTheFileEditReplies) {
  // The file edit writes under this folder; the reply gives the path relative to it, built as
  // appID/version/fileName.
  router_.context().SetDataFolders(testsupport::TestDir() + "data/orvane", "", "");
  bridge_.OnLoadEnd(&control_);

  // The call's reply stays empty even though the handler ran.
  auto reply = control_.CallNative("CallNaviteFunc", R"({"name":"probe","param":"p","asyncID":"9"})");
  EXPECT_FALSE(reply);  // answers travel through "callAsyncJavascript" only
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].second, (HandlerCall{&control_, "p", "9", ""}));
  EXPECT_FALSE(control_.CallNative("ShowMessageBox", "{}"));
  EXPECT_FALSE(control_.CallNative("OnDropFilesToBrowser", "{}"));

  // Cleared so the final check shows the file edit leaves the router's control alone.
  router_.SetControl(nullptr);
  // No "param": the edit runs with "{}" (no operation) and still answers at once.
  reply = control_.CallNative("CallNaviteFuncFileEdit", R"({"name":"ignored","asyncID":"1"})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->has_error, true);  // the edit's result (true) in the toolkit's first slot
  EXPECT_EQ(reply->result, "");
  reply = control_.CallNative(
      "CallNaviteFuncFileEdit",
      R"({"param":"{\"type\":\"set\",\"appID\":\"app\",\"version\":3,\"fileName\":\"a.json\",\"fileRow\":\"{}\"}"})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->has_error, true);
  // A set answers code 0 with the file name and its path: appID "app", version 3, file "a.json"
  // give "app/3/a.json".
  EXPECT_EQ(reply->result, R"({"code":0,"fileName":"a.json","localPath":"app/3/a.json"})");
  reply = control_.CallNative(
      "CallNaviteFuncFileEdit", R"({"param":"{\"type\":\"get\",\"appID\":\"app\",\"version\":3,\"fileName\":\"b.json\"}"})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->has_error, false);  // the file does not exist
  EXPECT_EQ(reply->result, "{}");
  EXPECT_EQ(router_.control(), nullptr);  // the edit does not touch the router's control
}

TEST_F(PageBridgeTest, PagesOtherThanTheProgramsOwnAreAnsweredAsUnknownFunctions) {
  bridge_.OnLoadEnd(&control_);
  // A page only being loaded does not speak for the one still shown.
  control_.LoadURL("https://example.com/");
  // LoadURL without CommitLoad leaves the own page shown, so this call still runs its handler.
  EXPECT_FALSE(control_.CallNative("CallNaviteFunc", R"({"name":"probe","param":"{}","asyncID":"1"})"));
  ASSERT_EQ(calls_.size(), 1u);
  calls_.clear();
  router_.SetControl(nullptr);

  // Every page that isn't the program's own, including another archive and an archive of the same
  // name in another folder, gets one error reply from all four functions, and no handler runs.
  for (const char* url : {"http://127.0.0.1:8080/page.html", "https://example.com/", "elocal:///home/u/x.html",
                          "xpack:///home/u/Downloads/other.pack/page.html", "xpack:///opt/app/old/ui.pack/html/index.html",
                          "about:blank", ""}) {
    control_.LoadURL(url);
    control_.CommitLoad();
    for (const char* name : {"CallNaviteFunc", "CallNaviteFuncFileEdit", "ShowMessageBox", "OnDropFilesToBrowser"}) {
      const auto reply = control_.CallNative(name, R"({"name":"probe","param":"{}","asyncID":"1"})");
      ASSERT_TRUE(reply) << url << " " << name;
      EXPECT_TRUE(reply->has_error);
      EXPECT_EQ(reply->result, R"({"message":"Function does not exist."})");
    }
  }
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(router_.control(), nullptr);
}

// How an answer travels: only an answer given at once by the handler of the very call,
// to that request and its frame, called from the main frame, rides in the call's reply.
TEST_F(PageBridgeTest, OnlyAnAnswerGivenAtOnceToItsOwnCallTravelsInTheCallsReply) {
  // Answers under another asyncID than the call's own.
  router_.AddHandler("answer_other", [this](const PageCall& call, const std::string&) {
    PageCall(router_, call.control(), "other", call.frame()).Answer("x");
  });
  // Answers the call's own asyncID, but to another frame.
  router_.AddHandler("answer_other_frame", [this](const PageCall& call, const std::string&) {
    PageCall(router_, call.control(), call.id(), "elsewhere").Answer("x");
  });
  // Answers from another thread through a held job; join makes that happen before the handler
  // returns, yet the answer still travels apart from the reply.
  router_.AddHandler("answer_later", [](const PageCall& call, const std::string&) {
    std::thread([job = *call.Hold()] { job.Answer("x"); }).join();
  });
  bridge_.OnLoadEnd(&control_);
  ASSERT_TRUE(ui_thread_.RunUntilIdle());  // the greeting

  struct RoadCase {
    const char* name;
    bool from_main_frame;
    bool in_reply;
  };
  const RoadCase cases[] = {
      {"getDomain", true, true},
      {"getDomain", false, false},  // a frame's bridge other than the main frame's takes no calls
      {"answer_other", true, false},
      {"answer_other_frame", true, false},
      {"answer_later", true, false},
  };
  // asyncID counts up per case, so the first case, getDomain from the main frame, uses "1".
  int id = 0;
  for (const RoadCase& c : cases) {
    const std::string asyncID = std::to_string(++id);
    const std::size_t before = control_.page_calls().size();
    // Each call's own reply is empty; whether the answer rode with it shows only in the recorded
    // page call's in_reply flag.
    EXPECT_FALSE(control_.CallNative(
        "CallNaviteFunc", R"({"name":")" + std::string(c.name) + R"(","asyncID":")" + asyncID + R"(","ddframe":"f"})",
        c.from_main_frame));
    EXPECT_EQ(control_.page_calls().size(), before) << c.name;  // delivery is a posted task
    ASSERT_TRUE(ui_thread_.PumpUntil([&] { return control_.page_calls().size() == before + 1; })) << c.name;
    const FakeCefControl::PageCall call = control_.page_calls().back();
    EXPECT_EQ(call.function, "callAsyncJavascript") << c.name;
    EXPECT_EQ(call.in_reply, c.in_reply) << c.name << " " << c.from_main_frame;
  }
  // Index 1, as index 0 is the greeting: getDomain's answer went to asyncID "1" and frame "f" with
  // empty data.
  const FakeCefControl::PageCall first = control_.page_calls().at(1);
  EXPECT_EQ(first.json_params, R"({"asyncID":"1","data":""})");
  EXPECT_EQ(first.frame, "f");
}

// Answers and events reach the page in the order they were posted to thread 0: an answer
// whose event, posted before it, has not reached the page yet travels directly behind it.
TEST_F(PageBridgeTest, AnEventPostedBetweenACommandAndItsAnswerReachesThePageFirst) {
  router_.AddHandler("event_first", [](const PageCall& call, const std::string&) {
    // The progress event is posted before the answer exists.
    call.Hold()->Progress("a.zip", 2, 1);
    call.Answer("done");
  });
  router_.AddHandler("answer_first", [](const PageCall& call, const std::string&) {
    const std::optional<CommandJob> job = call.Hold();
    // The answer is given first, while the held job still lives, and the event follows.
    call.Answer("done");
    job->Progress("a.zip", 2, 1);
  });
  router_.SetControl(&control_);
  bridge_.OnLoadEnd(&control_);
  ASSERT_TRUE(ui_thread_.RunUntilIdle());  // the greeting
  control_.ReachPageCalls();
  // From here each round's page calls are held until the round lets them through, so a held event
  // can stand ahead of an answer.
  control_.HoldPageCalls();
  // Runs one command and returns, in order, the two page calls it caused, marking an answer that
  // rode in the reply.
  const auto road_of_answers = [&](const char* name, const char* asyncID) {
    const std::size_t before = control_.page_calls().size();
    control_.CallNative("CallNaviteFunc", R"({"name":")" + std::string(name) + R"(","asyncID":")" + asyncID + R"("})");
    EXPECT_TRUE(ui_thread_.PumpUntil([&] { return control_.page_calls().size() == before + 2; })) << name;
    const std::vector<FakeCefControl::PageCall> calls = control_.page_calls();
    std::vector<std::string> seen;
    for (std::size_t i = before; i < calls.size(); ++i) {
      seen.push_back(calls[i].function + (calls[i].in_reply ? " in reply" : ""));
    }
    control_.ReachPageCalls();
    return seen;
  };
  // The event was posted first, so the answer can't jump it: it follows the event and leaves the
  // reply.
  EXPECT_EQ(road_of_answers("event_first", "1"),
            (std::vector<std::string>{"callJavascript", "callAsyncJavascript"}));
  // Answered before the event exists, the answer rides in the reply and the event comes after it.
  EXPECT_EQ(road_of_answers("answer_first", "2"),
            (std::vector<std::string>{"callAsyncJavascript in reply", "callJavascript"}));
  // The last page call is the second round's progress event, carrying the progressBarUpdate name.
  EXPECT_NE(control_.page_calls().back().json_params.find(R"("name":"progressBarUpdate")"), std::string::npos);
}

TEST_F(PageBridgeTest, CallsAfterTheBridgeIsGoneDoNothing) {
  // A separate bridge registers its functions on the control and is then destroyed while the
  // control still holds them.
  auto bridge = std::make_unique<PageBridge>(router_, OwnPages(kOwnPack));
  bridge->OnLoadEnd(&control_);
  bridge.reset();
  // The functions left on the control do nothing: no reply, no handler runs, and the greeting
  // posted at the load end never arrives.
  EXPECT_FALSE(control_.CallNative("CallNaviteFunc", R"({"name":"probe"})"));
  EXPECT_FALSE(control_.CallNative("CallNaviteFuncFileEdit", "{}"));
  EXPECT_TRUE(calls_.empty());
  ASSERT_TRUE(ui_thread_.RunUntilIdle());
  EXPECT_TRUE(control_.page_calls().empty());  // nor is the page greeted
}

}  // namespace
