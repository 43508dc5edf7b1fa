#pragma once
// Starting child programs from an argument vector: no shell, no PATH search, and no
// descriptor of ours beyond standard input, output and error reaches the child.
//
// Children started by RunAndWait, RunAndWaitDiscardingOutput and StartProcess end with the
// program, also when it is killed: they get SIGKILL as their parent-death signal. The
// kernel sends that signal when the thread that started the child ends, so they are all
// started by one thread of this unit that lives as long as the process, whichever thread
// calls. Only SpawnDetached's children outlive the program. Any thread.

#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Receives each block the child writes to its standard output or error.
using OutputSink = std::function<void(std::string_view block)>;

// Result of a run that `stop` ended: -ECANCELED, never an exit status.
inline constexpr int kRunStopped = -ECANCELED;
// How long a child asked to stop (SIGTERM) has before it is killed (SIGKILL).
inline constexpr std::chrono::milliseconds kStopGrace{500};

// Runs argv[0] with argv[1..] in working_folder (empty: ours), standard input from
// /dev/null, standard output and error into one pipe whose blocks go to on_output; waits
// for the end. Result: the exit status; 0 when a signal the program sent on purpose ended
// the child (child_ends.h), -1 for any other signal or when no pipe could be made; -errno
// when it could not start.
// When `stop` is requested before the child has ended, the child gets SIGTERM, then SIGKILL
// after kStopGrace (some programs ignore SIGTERM); the call returns kRunStopped once the
// child is gone (at once, without starting it, when the stop came first).
int RunAndWait(const std::vector<std::string>& argv, const std::string& working_folder,
               const OutputSink& on_output, std::stop_token stop = {});

// As RunAndWait for children whose output nobody reads: standard output and error go to
// /dev/null.
int RunAndWaitDiscardingOutput(const std::vector<std::string>& argv, const std::string& working_folder);

// Starts argv[0] with argv[1..] in working_folder (empty: ours) for a program that shows a
// window of its own: standard input stays ours, standard output and error go to /dev/null.
// Result: the child's process id, or -errno when it could not start. The caller must reap
// the child with WaitForExit.
pid_t StartProcess(const std::vector<std::string>& argv, const std::string& working_folder);

// True once the child has ended; it stays unreaped for WaitForExit.
bool HasExited(pid_t pid);

// Waits for the child to end and reaps it. Result as for RunAndWait: the exit status, 0
// when a signal the program sent on purpose ended it, -1 for any other signal (one sent
// from outside, such as the out-of-memory killer's) or when it cannot be waited for.
int WaitForExit(pid_t pid);

// Starts argv[0] in a new session and returns at once: the child's id, or -errno. The
// child is reaped by a background thread, so it never lingers as a zombie (unless no such
// thread could be made).
int SpawnDetached(const std::vector<std::string>& argv, const std::string& working_folder);

}  // namespace platform
