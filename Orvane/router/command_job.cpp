#include "Orvane/router/command_job.h"

#include <utility>

#include "Orvane/router/eJSRouteCmd.h"
#include "toolkit/thread.h"

CommandJob::CommandJob(eJSRouteCmd& router, std::string id)
    : router_(&router), router_alive_(router.GetWeakFlag()), id_(std::move(id)) {}

void CommandJob::Answer(std::string data) const {
  ui::ThreadManager::PostTask(
      ui::kThreadUI, ui::WeakCallback(router_alive_, [router = router_, id = id_, data = std::move(data)] {
        router->AnswerPending(id, data);
      }));
}

void CommandJob::AnswerKeepingId(std::string data) const { router_->AnswerKeepingPending(id_, std::move(data)); }

void CommandJob::Progress(const std::string& fileName, float size, float progress) const {
  ui::ThreadManager::PostTask(
      ui::kThreadUI, ui::WeakCallback(router_alive_, [router = router_, id = id_, fileName, size, progress] {
        router->SendProgress(id, fileName, size, progress);
      }));
}
