#pragma once
// The ends of its children the program asks for itself. A child ended by a signal was
// stopped on purpose only when the program sent that signal (ending a helper program by
// name); any other signal (the out-of-memory killer's SIGKILL, another program's kill) ends
// it in failure. Whoever signals a child of ours on purpose notes it here first; the child
// is reaped here, which drops the note.
//
// Threads: any. The record belongs to the process, as its children do; a note lives from
// the signal to the reaping of its child, which happen under one lock with the noting, so
// no note outlives its child.

#include <sys/types.h>

#include <optional>

namespace platform {

// Notes that the program is about to end pid with a signal; nothing when pid is not a
// child of this process waiting to be reaped.
void NoteEndAskedFor(pid_t pid);

// Drops the note of pid (the signal could not be sent).
void ForgetEndAskedFor(pid_t pid);

// Waits for the child pid to end and reaps it. Result: its wait status, nothing when it
// cannot be waited for. asked_for: whether the program had asked for its end.
std::optional<int> ReapChild(pid_t pid, bool& asked_for);

}  // namespace platform
