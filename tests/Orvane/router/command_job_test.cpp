// The job record of commands answered later: made once per pending id, answered from a
// worker thread, and harmless once its router is gone.

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Orvane/router/command_job.h"
#include "Orvane/router/eJSRouteCmd.h"
#include "tests/support/fake_cef_control.h"
#include "tests/support/test_env.h"
#include "tests/support/ui_thread.h"
#include "toolkit/thread.h"

namespace {

class CommandJobTest : public ::testing::Test {
 protected:
  bool PumpUntilCalls(std::size_t count) {
    return ui_.PumpUntil([&] { return page_.page_calls().size() >= count; });
  }
  // Every call into the page so far as "<function> <frame> <argument>".
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    for (const auto& call : page_.page_calls()) {
      calls.push_back(call.function + " " + call.frame + " " + call.json_params);
    }
    return calls;
  }

  std::optional<CommandJob> Hold(const std::string& asyncID, const std::string& frame = "") {
    return PageCall(router_, &page_, asyncID, frame).Hold();
  }

  testsupport::UiThread ui_;
  testsupport::FakeCefControl page_;
  eJSRouteCmd router_{testsupport::TestDir()};
};

TEST_F(CommandJobTest, OneJobPerPendingId) {
  const std::optional<CommandJob> job = Hold("j1");
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->id(), "j1");
  EXPECT_FALSE(Hold("j1", "other").has_value());
}

TEST_F(CommandJobTest, AnswerFromAWorkerReachesItsFrameOnce) {
  const std::optional<CommandJob> job = Hold("j2", "frame-3");
  ASSERT_TRUE(job.has_value());
  std::thread worker([copy = *job] {
    copy.Answer(R"({"code":0})");
    copy.Answer("late");
  });
  worker.join();
  ASSERT_TRUE(PumpUntilCalls(1));
  ASSERT_TRUE(ui_.RunUntilIdle());
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         R"(callAsyncJavascript frame-3 {"asyncID":"j2","data":"{\"code\":0}"})"}));
  // The answered id is free again.
  EXPECT_TRUE(Hold("j2").has_value());
}

// A later answer under the empty id is dropped, whoever gives it, and the empty id stays
// taken: a later call with it is ignored.
TEST_F(CommandJobTest, TheEmptyIdIsNeverAnsweredLaterAndStaysTaken) {
  const std::optional<CommandJob> job = Hold("");
  ASSERT_TRUE(job.has_value());
  std::thread worker([copy = *job] { copy.Answer(R"({"code":0})"); });
  worker.join();
  job->Answer("again");
  bool flushed = false;
  ASSERT_TRUE(ui::ThreadManager::PostTask(ui::kThreadUI, [&] { flushed = true; }));
  ASSERT_TRUE(ui_.PumpUntil([&] { return flushed; }));
  ASSERT_TRUE(ui_.RunUntilIdle());
  EXPECT_TRUE(Calls().empty());
  EXPECT_FALSE(Hold("").has_value());
}

// A call held without its id takes its answer from any thread and leaves the id free.
TEST_F(CommandJobTest, ACallHeldWithoutItsIdIsAnsweredAndLeavesTheIdFree) {
  const CommandJob job = PageCall(router_, &page_, "", "frame-5").HoldWithoutId();
  EXPECT_TRUE(Hold("").has_value());
  std::thread worker([job] { job.Answer(R"({"id":"7"})"); });
  worker.join();
  ASSERT_TRUE(PumpUntilCalls(1));
  EXPECT_EQ(Calls(), (std::vector<std::string>{R"(callAsyncJavascript frame-5 {"asyncID":"","data":"{\"id\":\"7\"}"})"}));
}

TEST_F(CommandJobTest, ProgressIsTheRequestsProgressEvent) {
  router_.SetControl(&page_);
  const std::optional<CommandJob> job = Hold("j3", "frame-3");
  ASSERT_TRUE(job.has_value());
  std::thread worker([&job] { job->Progress("http://h/a.zip", 1024.0f, 0.5f); });
  worker.join();
  ASSERT_TRUE(PumpUntilCalls(1));
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         R"(callJavascript  {"data":"{\"asyncID\":\"j3\",\"fileName\":\"http://h/a.zip\",)"
                         R"(\"progress\":0.5,\"size\":1024.0}","name":"progressBarUpdate"})"}));
  // Progress is no answer: the request is still pending.
  EXPECT_FALSE(Hold("j3").has_value());
}

TEST(CommandJobAfterRouter, JobOfADestroyedRouterReachesNobody) {
  testsupport::UiThread ui;
  testsupport::FakeCefControl page;
  auto router = std::make_unique<eJSRouteCmd>(testsupport::TestDir());
  router->SetControl(&page);
  const std::optional<CommandJob> job = PageCall(*router, &page, "j4", "").Hold();
  ASSERT_TRUE(job.has_value());
  job->Progress("f", 1.0f, 0.25f);
  router.reset();
  std::thread worker([&job] {
    job->Answer("x");
    job->Progress("f", 1.0f, 1.0f);
  });
  worker.join();
  ASSERT_TRUE(ui.RunUntilIdle());
  EXPECT_TRUE(page.page_calls().empty());
}

}  // namespace
