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

  testsupport::UiThread ui_;
  testsupport::FakeCefControl page_;
  eJSRouteCmd router_{testsupport::TestDir()};
};

TEST_F(CommandJobTest, OneJobPerPendingId) {
  const std::optional<CommandJob> job = router_.StartJob(&page_, "j1", "");
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->id(), "j1");
  EXPECT_FALSE(router_.StartJob(&page_, "j1", "other").has_value());
  EXPECT_FALSE(router_.AddPendingRequest(&page_, "j1", ""));
}

TEST_F(CommandJobTest, AnswerFromAWorkerReachesItsFrameOnce) {
  const std::optional<CommandJob> job = router_.StartJob(&page_, "j2", "frame-3");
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
  EXPECT_TRUE(router_.StartJob(&page_, "j2", "").has_value());
}

TEST_F(CommandJobTest, ProgressIsTheRequestsProgressEvent) {
  router_.SetControl(&page_);
  const std::optional<CommandJob> job = router_.StartJob(&page_, "j3", "frame-3");
  ASSERT_TRUE(job.has_value());
  std::thread worker([&job] { job->Progress("http://h/a.zip", 1024.0f, 0.5f); });
  worker.join();
  ASSERT_TRUE(PumpUntilCalls(1));
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         R"(callJavascript  {"data":"{\"asyncID\":\"j3\",\"fileName\":\"http://h/a.zip\",)"
                         R"(\"progress\":0.5,\"size\":1024.0}","name":"progressBarUpdate"})"}));
  // Progress is no answer: the request is still pending.
  EXPECT_FALSE(router_.AddPendingRequest(&page_, "j3", ""));
}

TEST(CommandJobAfterRouter, JobOfADestroyedRouterReachesNobody) {
  testsupport::UiThread ui;
  testsupport::FakeCefControl page;
  auto router = std::make_unique<eJSRouteCmd>(testsupport::TestDir());
  router->SetControl(&page);
  const std::optional<CommandJob> job = router->StartJob(&page, "j4", "");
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
