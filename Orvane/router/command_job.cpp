/*
 * Builds and delivers a command's answers. Each call posts to the UI thread under the router's
 * weak flag, so nothing runs once the router is gone.
 */
#include "Orvane/router/command_job.h"

#include <utility>

#include "Orvane/router/eJSRouteCmd.h"
#include "toolkit/thread.h"
#include "toolkit/thread_check.h"

CommandJob::CommandJob(eJSRouteCmd& router, std::string id, std::optional<HeldCall> held)
    : router_(&router), router_alive_(router.GetWeakFlag()), id_(std::move(id)), held_(std::move(held)) {}

void CommandJob::Answer(std::string data) const {
  // The empty id is never answered later: the page cannot tell its answers apart.
  if (!held_ && id_.empty()) return;
  ui::ThreadManager::PostTask(
      ui::kThreadUI,
      ui::WeakCallback(router_alive_, [router = router_, id = id_, held = held_, data = std::move(data)] {
        // A held call goes straight to AsyncRsp; a recorded one passes through AnswerPending,
        // which drops every answer after the first.
        if (held) {
          router->AsyncRsp(held->control.get(), data, id, held->frame);
        } else {
          router->AnswerPending(id, data);
        }
      }));
}

// Runs at once, without posting, and leaves the id pending.
void CommandJob::AnswerKeepingId(std::string data) const {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  router_->AnswerKeepingPending(id_, std::move(data));
}

void CommandJob::Progress(const std::string& fileName, float size, float progress) const {
  ui::ThreadManager::PostTask(
      ui::kThreadUI, ui::WeakCallback(router_alive_, [router = router_, id = id_, fileName, size, progress] {
        router->SendProgress(id, fileName, size, progress);
      }));
}
