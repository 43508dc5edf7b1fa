// Child processes: run and wait, start and forget, end by name.

#include <cstdio>
#include <utility>

#include "common/misctools/misctools.h"
#include "platform/spawn.h"

namespace {

void EchoToStdout(std::string_view block) {
  std::fwrite(block.data(), 1, block.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

// Callers compare RunProcessHidden's result with kProcessStopped, and this only compiles while
// both stopped values stay equal.
static_assert(kProcessStopped == platform::kRunStopped);

int RunProcessHidden(const std::vector<std::string>& argv, const std::string& working_folder,
                     std::string& output, std::stop_token stop) {
  return platform::RunAndWait(
      argv, working_folder,
      [&output](std::string_view block) {
        output.append(block);
        EchoToStdout(block);
      },
      std::move(stop));
}

int RunProcessHiddenDiscardOutput(const std::vector<std::string>& argv,
                                  const std::string& working_folder) {
  return platform::RunAndWaitDiscardingOutput(argv, working_folder);
}

int StartDetachedProcess(const std::vector<std::string>& argv, const std::string& working_folder) {
  return platform::SpawnDetached(argv, working_folder);
}
