// Answers and events through a fake browser control, with the test's own thread as
// the UI thread.

#include <memory>
#include <string>
#include <thread>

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
  TestRouter() : eJSRouteCmd(testsupport::TestDir()) {}
  using eJSRouteCmd::callJavascript;
};

class Answers : public ::testing::Test {
 protected:
  std::size_t CallCount() const { return page_.page_calls().size(); }
  bool PumpUntilCalls(std::size_t count) { return ui_.PumpUntil([&] { return CallCount() >= count; }); }

  testsupport::UiThread ui_;
  testsupport::FakeCefControl page_;
  TestRouter router_;
};

TEST_F(Answers, ImmediateAnswerArrivesOnceInTheNamedFrame) {
  router_.AsyncRsp(&page_, R"({"code":0,"path":"/m"})", "a1", "frame-7");
  EXPECT_EQ(CallCount(), 0u);  // delivery is always posted
  ASSERT_TRUE(PumpUntilCalls(1));
  ASSERT_TRUE(ui_.RunUntilIdle());
  const auto calls = page_.page_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].function, "callAsyncJavascript");
  EXPECT_EQ(calls[0].frame, "frame-7");
  EXPECT_EQ(calls[0].json_params, R"({"asyncID":"a1","data":"{\"code\":0,\"path\":\"/m\"}"})");
}

TEST_F(Answers, SecondAnswerWhileTheFirstIsQueuedIsDropped) {
  router_.AsyncRsp(&page_, "first", "a1", "");
  router_.AsyncRsp(&page_, "second", "a1", "");
  ASSERT_TRUE(PumpUntilCalls(1));
  ASSERT_TRUE(ui_.RunUntilIdle());
  ASSERT_EQ(CallCount(), 1u);
  EXPECT_EQ(page_.page_calls()[0].json_params, R"({"asyncID":"a1","data":"first"})");

  // Once delivered, the id can be answered again.
  router_.AsyncRsp(&page_, "third", "a1", "");
  ASSERT_TRUE(PumpUntilCalls(2));
  EXPECT_EQ(page_.page_calls()[1].json_params, R"({"asyncID":"a1","data":"third"})");
}

TEST_F(Answers, IdsWithEqualHashKeysAreBothAnswered) {
  const auto [first, second] = FindHashKeyCollision("req-");
  ASSERT_FALSE(first.empty());
  router_.AsyncRsp(&page_, "1", first, "");
  router_.AsyncRsp(&page_, "2", second, "");
  ASSERT_TRUE(PumpUntilCalls(2));
  const auto calls = page_.page_calls();
  EXPECT_EQ(nlohmann::json::parse(calls[0].json_params)["asyncID"], first);
  EXPECT_EQ(nlohmann::json::parse(calls[1].json_params)["asyncID"], second);
}

TEST_F(Answers, AnsReqFromAnotherThreadTwiceAnswersOnce) {
  ASSERT_TRUE(router_.AddPendingRequest(&page_, "r1", "sub"));
  std::thread worker([this] {
    router_.AnswerDeviceRequest("r1", "one");
    router_.AnswerDeviceRequest("r1", "two");
  });
  worker.join();
  ASSERT_TRUE(PumpUntilCalls(1));
  ASSERT_TRUE(ui_.RunUntilIdle());
  const auto calls = page_.page_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].frame, "sub");
  EXPECT_EQ(calls[0].json_params, R"({"asyncID":"r1","data":"one"})");
  // The answered request left the table, so its id may be used again.
  EXPECT_TRUE(router_.AddPendingRequest(&page_, "r1", ""));
}

TEST_F(Answers, EmptyAnswerIsDelivered) {
  ASSERT_TRUE(router_.AddPendingRequest(&page_, "r2", ""));
  router_.AnswerDeviceRequest("r2", "");
  ASSERT_TRUE(PumpUntilCalls(1));
  EXPECT_EQ(page_.page_calls()[0].json_params, R"({"asyncID":"r2","data":""})");
}

TEST_F(Answers, EmptyOrUnknownReqidDoesNothing) {
  ASSERT_TRUE(router_.AddPendingRequest(&page_, "", ""));
  router_.AnswerDeviceRequest("", "x");
  router_.AnswerDeviceRequest("never-recorded", "y");
  ASSERT_TRUE(ui_.RunUntilIdle());
  EXPECT_EQ(CallCount(), 0u);
  EXPECT_FALSE(router_.AddPendingRequest(&page_, "", ""));  // still pending
}

TEST_F(Answers, PendingIdIsTakenUntilAnswered) {
  EXPECT_TRUE(router_.AddPendingRequest(&page_, "r3", ""));
  EXPECT_FALSE(router_.AddPendingRequest(&page_, "r3", "other"));
}

TEST_F(Answers, AnswerTextParsesBackToItself) {
  const std::string text = "{\"q\":\"say \\\"hi\\\"\"}\\ back\\slash\nline two\t\x01 \xC3\xBC \xE4\xB8\xAD";
  router_.AsyncRsp(&page_, text, "a2", "");
  ASSERT_TRUE(PumpUntilCalls(1));
  const std::string wire = page_.page_calls()[0].json_params;
  EXPECT_NE(wire.find("\xC3\xBC \xE4\xB8\xAD"), std::string::npos);  // UTF-8 as is
  EXPECT_EQ(wire.find('\n'), std::string::npos);                       // compact, escaped
  EXPECT_EQ(nlohmann::json::parse(wire)["data"], text);
}

TEST_F(Answers, TextThatIsNotUtf8IsReplacedNotThrown) {
  router_.AsyncRsp(&page_, "ok \xFF\xFE end", "a\xC0", "");
  ASSERT_TRUE(PumpUntilCalls(1));
  const auto wire = nlohmann::json::parse(page_.page_calls()[0].json_params);
  EXPECT_EQ(wire["data"], "ok \xEF\xBF\xBD\xEF\xBF\xBD end");
  EXPECT_EQ(wire["asyncID"], "a\xEF\xBF\xBD");
}

TEST_F(Answers, ControlGoneBeforeDeliveryGetsNothing) {
  auto closing = std::make_unique<testsupport::FakeCefControl>();
  router_.AsyncRsp(closing.get(), "late", "a3", "");
  closing.reset();
  ASSERT_TRUE(ui_.RunUntilIdle());
  // The undeliverable answer was removed: a new one for the same id goes out.
  router_.AsyncRsp(&page_, "again", "a3", "");
  ASSERT_TRUE(PumpUntilCalls(1));
  EXPECT_EQ(page_.page_calls()[0].json_params, R"({"asyncID":"a3","data":"again"})");
}

TEST_F(Answers, CallThatCannotBeMadeIsNotRetried) {
  page_.set_has_browser(false);
  router_.AsyncRsp(&page_, "lost", "a4", "");
  ASSERT_TRUE(ui_.RunUntilIdle());
  page_.set_has_browser(true);
  ASSERT_TRUE(ui_.RunUntilIdle());
  EXPECT_EQ(CallCount(), 0u);
  router_.AsyncRsp(&page_, "next", "a4", "");
  ASSERT_TRUE(PumpUntilCalls(1));
  EXPECT_EQ(page_.page_calls()[0].json_params, R"({"asyncID":"a4","data":"next"})");
}

TEST(AnswersAfterRouter, QueuedAnswerOfADestroyedRouterIsSkipped) {
  testsupport::UiThread ui;
  testsupport::FakeCefControl page;
  auto router = std::make_unique<eJSRouteCmd>(testsupport::TestDir());
  ASSERT_TRUE(router->AddPendingRequest(&page, "r", ""));
  router->AsyncRsp(&page, "x", "a", "");
  router->AnswerDeviceRequest("r", "y");
  router.reset();
  ASSERT_TRUE(ui.RunUntilIdle());
  EXPECT_TRUE(page.page_calls().empty());
}

TEST_F(Answers, EventBeforeTheFirstPageCallReachesNobody) {
  router_.callJavascript(router_.control(), "device_socket_message", "{}", "");
  router_.Notify_Progress("p1", "http://h/a.zip", 100.0f, 0.5f);
  ASSERT_TRUE(ui_.RunUntilIdle());
  EXPECT_EQ(CallCount(), 0u);
}

TEST_F(Answers, EventGoesToTheLatestControlInTheMainFrame) {
  router_.SetControl(&page_);
  router_.callJavascript(router_.control(), "device_socket_message", R"({"id":"42"})", "ignored");
  ASSERT_EQ(CallCount(), 1u);  // events are sent on the calling thread
  const auto call = page_.page_calls()[0];
  EXPECT_EQ(call.function, "callJavascript");
  EXPECT_EQ(call.frame, "");
  EXPECT_EQ(call.json_params, R"({"data":"{\"id\":\"42\"}","name":"device_socket_message"})");
}

TEST_F(Answers, ProgressEventCarriesRequestFileAndNumbers) {
  router_.SetControl(&page_);
  std::thread worker([this] { router_.Notify_Progress("p1", "http://h/a.zip", 1024.0f, 0.5f); });
  worker.join();
  ASSERT_TRUE(PumpUntilCalls(1));
  EXPECT_EQ(page_.page_calls()[0].json_params,
            R"({"data":"{\"asyncID\":\"p1\",\"fileName\":\"http://h/a.zip\",\"progress\":0.5,\"size\":1024.0}",)"
            R"("name":"progressBarUpdate"})");
}

// Counts its page calls in a place that outlives it.
class CountingControl : public testsupport::FakeCefControl {
 public:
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
  router_.Notify_Progress("p0", "f", 1.0f, 0.5f);
  ASSERT_TRUE(ui_.PumpUntil([&] { return calls == 1; }));

  router_.Notify_Progress("p1", "f", 1.0f, 1.0f);  // on its way while the control goes
  closing.reset();
  router_.Notify_Progress("p2", "f", 1.0f, 1.0f);
  router_.callJavascript(router_.control(), "device_socket_message", "{}", "");
  bool flushed = false;
  ASSERT_TRUE(ui::ThreadManager::PostTask(ui::kThreadUI, [&] { flushed = true; }));
  ASSERT_TRUE(ui_.PumpUntil([&] { return flushed; }));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(router_.control(), nullptr);
}

}  // namespace
