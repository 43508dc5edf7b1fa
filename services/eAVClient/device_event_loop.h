#pragma once
// The device event loop: one libevent base served by one thread that does every socket
// read and write, connection event and reconnect timer of all device links. Other
// threads hand work to it as one-shot events. While the loop runs, its thread carries the
// id ui::kThreadDeviceLoop, so functions that must run there check it (thread_check.h).
//
// Threads: every function below may be called on any thread.
//
// The loop is started once by start-up and stopped (and its thread joined) before the
// process's static objects are destroyed: the first start registers the stop with
// atexit, and start-up's clean-up may stop it earlier. The event base itself lives until
// the process ends, so links that outlive the loop can still free their connections.

#include <chrono>
#include <functional>

struct event_base;

namespace devlink {

// Creates the ready event (if needed) and starts the loop thread. Later calls do nothing
// while it runs. True when the loop runs (its ready event is set) within a few seconds.
bool StartDeviceEventLoop();

// Asks the loop to end after the events already handed to it and joins its thread.
// Work handed over afterwards is refused. Safe to call more than once.
void StopDeviceEventLoop();

// Waits until the ready event is set; false when the time ran out.
bool WaitDeviceEventLoopReady(std::chrono::milliseconds timeout);

// Whether the calling thread is the loop thread (ui::kThreadDeviceLoop) while it runs.
bool IsDeviceLoopThread();

// The loop's event base; null until the loop thread has made it.
event_base* DeviceEventBase();

// Runs the task on the loop thread as a one-shot event, in order with other posted
// tasks. False (task dropped) when the loop does not run or the event cannot be made.
bool PostToDeviceLoop(std::function<void()> task);

// Runs the task on the loop thread once the delay has passed. False (task dropped)
// when the loop does not run or the timer cannot be added.
bool PostDelayedToDeviceLoop(std::function<void()> task, std::chrono::milliseconds delay);

// Runs the task on the loop thread and waits for it; when the loop does not run it
// waits for the loop thread to end and runs the task on the calling thread.
void RunOnDeviceLoopAndWait(const std::function<void()>& task);

}  // namespace devlink

// Body of the loop thread (StartDeviceEventLoop runs it): makes the event base, sets the
// ready event and dispatches events until StopDeviceEventLoop.
void RunGlobalThread();
