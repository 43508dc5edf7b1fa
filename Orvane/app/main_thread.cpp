#include "Orvane/app/main_thread.h"

#include "services/eAVClient/device_event_loop.h"
#include "services/eWebRequest/eWebRequest.h"
#include "toolkit/thread_check.h"

MainThread::MainThread(std::function<void()> make_window)
    : ui::FrameworkThread("MainThread", ui::kThreadUI), make_window_(std::move(make_window)) {}

void MainThread::Run(const std::function<void()>& run_loop) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  Init();
  run_loop();
  Cleanup();
}

void MainThread::Init() {
  // Once per process; the loop's thread is stopped before static destruction.
  devlink::StartDeviceEventLoop();

  static constexpr struct {
    const char* name;
    int id;
  } kWorkers[] = {
      {"kThreadMisc", ui::kThreadMisc},
      {"kThreadNetwork", ui::kThreadNetwork},
      {"kThreadMultiproc", ui::kThreadMultiproc},
      {"kThreadControl", ui::kThreadControl},
  };
  for (const auto& worker : kWorkers) workers_.push_back(std::make_unique<MiscThread>(worker.name, worker.id));
  for (const auto& worker : workers_) worker->Start();

  if (make_window_) make_window_();
}

void MainThread::Cleanup() {
  // Running transfers are cut and the HTTP pool joined while the workers still run, so no
  // transfer outlives the threads its completion goes to, nor reaches static destruction.
  eWebRequest::get_mutable_instance().Shutdown();
  for (auto& worker : workers_) {
    worker->Stop();
    worker.reset();
  }
  workers_.clear();
}
