// Answers and events through a fake browser control, with the test's own thread as
// the UI thread.

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Orvane/router/eJSRouteCmd.h"
#include "tests/Orvane/router/hash_collision.h"
#include "tests/support/fake_cef_control.h"
#include "tests/support/test_env.h"
#include "tests/support/ui_thread.h"

namespace {

using namespace std::chrono_literals;

// Opens the event path to the tests.
class TestRouter : public eJSRouteCmd {
 public:
  // The using-declaration lifts callJavascript out of protected access so the tests can send
  // events directly.
  TestRouter() : eJSRouteCmd(testsupport::TestDir()) {}
  using eJSRouteCmd::callJavascript;
};

// ui_ is declared first, so it is built before, and destroyed after, the control and the router
// that post tasks to it.
class Answers : public ::testing::Test {
 protected:
  // An answer given at once to a call of `control` with that id and frame.
  void AnswerNow(ui::CefControl* control, const std::string& data, const std::string& asyncID,
                 const std::string& frame) {
    PageCall(router_, control, asyncID, frame).Answer(data);
  }
  std::optional<CommandJob> Hold(const std::string& asyncID) {
    return PageCall(router_, &page_, asyncID, "").Hold();
  }
  std::size_t CallCount() const { return page_.page_calls().size(); }
  bool PumpUntilCalls(std::size_t count) { return ui_.PumpUntil([&] { return CallCount() >= count; }); }

  testsupport::UiThread ui_;
  testsupport::FakeCefControl page_;
  TestRouter router_;
};

TEST_F(Answers, ImmediateAnswerArrivesOnceInTheNamedFrame) {
  AnswerNow(&page_, R"({"code":0,"path":"/m"})", "a1", "frame-7");
  EXPECT_EQ(CallCount(), 0u);  // delivery is always posted
  ASSERT_TRUE(PumpUntilCalls(1));
  // Running until idle after the first delivery ensures no second copy is still queued, so the
  // count check proves the answer arrived exactly once.
  ASSERT_TRUE(ui_.RunUntilIdle());
  const auto calls = page_.page_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].function, "callAsyncJavascript");
  EXPECT_EQ(calls[0].frame, "frame-7");
  // The answer text is carried as a JSON string under "data", not as an embedded object, and the
  // keys come out in sorted order.
  EXPECT_EQ(calls[0].json_params, R"({"asyncID":"a1","data":"{\"code\":0,\"path\":\"/m\"}"})");
}

TEST_F(Answers, SecondAnswerWhileTheFirstIsQueuedIsDropped) {
  AnswerNow(&page_, "first", "a1", "");
  // Same id while "first" is still queued: this answer is dropped rather than queued behind it.
  AnswerNow(&page_, "second", "a1", "");
  ASSERT_TRUE(PumpUntilCalls(1));
  ASSERT_TRUE(ui_.RunUntilIdle());
  ASSERT_EQ(CallCount(), 1u);
  EXPECT_EQ(page_.page_calls()[0].json_params, R"({"asyncID":"a1","data":"first"})");

  // Once delivered, the id can be answered again.
  AnswerNow(&page_, "third", "a1", "");
  ASSERT_TRUE(PumpUntilCalls(2));
  EXPECT_EQ(page_.page_calls()[1].json_params, R"({"asyncID":"a1","data":"third"})");
}

TEST_F(Answers, IdsWithEqualHashKeysAreBothAnswered) {
  // Two ids starting with "req-" that share a HashKey; an empty first means none was found. Both
  // must be answered, so pending answers are not keyed by hash alone.
  const auto [first, second] = FindHashKeyCollision("req-");
  ASSERT_FALSE(first.empty());
  AnswerNow(&page_, "1", first, "");
  AnswerNow(&page_, "2", second, "");
  ASSERT_TRUE(PumpUntilCalls(2));
  const auto calls = page_.page_calls();
  EXPECT_EQ(nlohmann::json::parse(calls[0].json_params)["asyncID"], first);
  EXPECT_EQ(nlohmann::json::parse(calls[1].json_params)["asyncID"], second);
}

TEST_F(Answers, EmptyAnswerIsDelivered) {
  const std::optional<CommandJob> job = Hold("r2");
  ASSERT_TRUE(job.has_value());
  job->Answer("");
  ASSERT_TRUE(PumpUntilCalls(1));
  EXPECT_EQ(page_.page_calls()[0].json_params, R"({"asyncID":"r2","data":""})");
}

TEST_F(Answers, AnswerTextParsesBackToItself) {
  // Quotes, backslashes, a newline, a tab, a 0x01 control byte and two- and three-byte UTF-8
  // sequences, all of which must survive the JSON round trip.
  const std::string text = "{\"q\":\"say \\\"hi\\\"\"}\\ back\\slash\nline two\t\x01 \xC3\xBC \xE4\xB8\xAD";
  AnswerNow(&page_, text, "a2", "");
  ASSERT_TRUE(PumpUntilCalls(1));
  const std::string wire = page_.page_calls()[0].json_params;
  EXPECT_NE(wire.find("\xC3\xBC \xE4\xB8\xAD"), std::string::npos);  // UTF-8 as is
  EXPECT_EQ(wire.find('\n'), std::string::npos);                       // compact, escaped
  EXPECT_EQ(nlohmann::json::parse(wire)["data"], text);
}

TEST_F(Answers, TextThatIsNotUtf8IsReplacedNotThrown) {
  // Invalid bytes in both data and asyncID: each bad byte becomes one U+FFFD replacement character
  // (three bytes each), so "\xFF\xFE" yields two and "a\xC0" yields one.
  AnswerNow(&page_, "ok \xFF\xFE end", "a\xC0", "");
  ASSERT_TRUE(PumpUntilCalls(1));
  const auto wire = nlohmann::json::parse(page_.page_calls()[0].json_params);
  EXPECT_EQ(wire["data"], "ok \xEF\xBF\xBD\xEF\xBF\xBD end");
  EXPECT_EQ(wire["asyncID"], "a\xEF\xBF\xBD");
}

TEST_F(Answers, ControlGoneBeforeDeliveryGetsNothing) {
  auto closing = std::make_unique<testsupport::FakeCefControl>();
  AnswerNow(closing.get(), "late", "a3", "");
  // The control is destroyed after the answer is posted but before the UI thread runs it.
  closing.reset();
  ASSERT_TRUE(ui_.RunUntilIdle());
  // The undeliverable answer was removed: a new one for the same id goes out.
  AnswerNow(&page_, "again", "a3", "");
  ASSERT_TRUE(PumpUntilCalls(1));
  EXPECT_EQ(page_.page_calls()[0].json_params, R"({"asyncID":"a3","data":"again"})");
}

TEST_F(Answers, CallThatCannotBeMadeIsNotRetried) {
  // With no browser the call cannot be made; restoring the browser and running again shows that
  // the lost answer is not retried, yet the id is freed.
  page_.set_has_browser(false);
  AnswerNow(&page_, "lost", "a4", "");
  ASSERT_TRUE(ui_.RunUntilIdle());
  page_.set_has_browser(true);
  ASSERT_TRUE(ui_.RunUntilIdle());
  EXPECT_EQ(CallCount(), 0u);
  AnswerNow(&page_, "next", "a4", "");
  ASSERT_TRUE(PumpUntilCalls(1));
  EXPECT_EQ(page_.page_calls()[0].json_params, R"({"asyncID":"a4","data":"next"})");
}

TEST(AnswersAfterRouter, QueuedAnswerOfADestroyedRouterIsSkipped) {
  testsupport::UiThread ui;
  testsupport::FakeCefControl page;
  auto router = std::make_unique<eJSRouteCmd>(testsupport::TestDir());
  const std::optional<CommandJob> job = PageCall(*router, &page, "r", "").Hold();
  ASSERT_TRUE(job.has_value());
  // One answer is queued directly and one goes through a held job; both are queued before the
  // router goes, and neither may reach the page.
  PageCall(*router, &page, "a", "").Answer("x");
  job->Answer("y");
  router.reset();
  ASSERT_TRUE(ui.RunUntilIdle());
  EXPECT_TRUE(page.page_calls().empty());
}

TEST_F(Answers, EventBeforeTheFirstPageCallReachesNobody) {
  // No SetControl has been made, so control() is null, and both the event and the progress go
  // nowhere.
  router_.callJavascript(router_.control(), "device_socket_message", "{}", "");
  Hold("p1")->Progress("http://h/a.zip", 100.0f, 0.5f);
  ASSERT_TRUE(ui_.RunUntilIdle());
  EXPECT_EQ(CallCount(), 0u);
}

TEST_F(Answers, EventGoesToTheLatestControlInTheMainFrame) {
  router_.SetControl(&page_);
  // The frame argument "ignored" makes no difference: events always go to the main frame, shown as
  // the empty frame name.
  router_.callJavascript(router_.control(), "device_socket_message", R"({"id":"42"})", "ignored");
  ASSERT_EQ(CallCount(), 1u);  // events are sent on the calling thread
  const auto call = page_.page_calls()[0];
  EXPECT_EQ(call.function, "callJavascript");
  EXPECT_EQ(call.frame, "");
  EXPECT_EQ(call.json_params, R"({"data":"{\"id\":\"42\"}","name":"device_socket_message"})");
}

// Counts its page calls in a place that outlives it.
class CountingControl : public testsupport::FakeCefControl {
 public:
  // The count lives in the caller's int, so it can still be read after this control is destroyed.
  explicit CountingControl(int& calls) : calls_(calls) {}
  bool CallJSFunction(const std::string& function_name, const std::string& json_params,
                      ui::CallJsFunctionCallback callback, const std::string& frame_name) override {
    ++calls_;
    return FakeCefControl::CallJSFunction(function_name, json_params, std::move(callback), frame_name);
  }

 private:
  int& calls_;
};

TEST_F(Answers, EventsStopWhenTheControlIsGone) {
  int calls = 0;
  auto closing = std::make_unique<CountingControl>(calls);
  router_.SetControl(closing.get());
  const std::optional<CommandJob> job = Hold("p0");
  ASSERT_TRUE(job.has_value());
  job->Progress("f", 1.0f, 0.5f);
  ASSERT_TRUE(ui_.PumpUntil([&] { return calls == 1; }));

  // The first progress is delivered (calls == 1); this one is posted but not yet run when the
  // control goes; the next progress and the event come after it is gone.
  job->Progress("f", 1.0f, 1.0f);  // on its way while the control goes
  closing.reset();
  job->Progress("f", 1.0f, 1.0f);
  router_.callJavascript(router_.control(), "device_socket_message", "{}", "");
  bool flushed = false;
  // A task posted last, once it has run, shows that the tasks posted before it have run too.
  ASSERT_TRUE(ui::ThreadManager::PostTask(ui::kThreadUI, [&] { flushed = true; }));
  ASSERT_TRUE(ui_.PumpUntil([&] { return flushed; }));
  EXPECT_EQ(calls, 1);
  // Destroying the control also clears the router's hold on it.
  EXPECT_EQ(router_.control(), nullptr);
}

}  // namespace
