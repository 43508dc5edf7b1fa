/*
 * Reports broken thread rules for the macros in thread_check.h. Each report writes the function,
 * the required thread and the actual id to the log and to stderr, then aborts.
 * IsProcessFirstThread compares the kernel thread id with the process id, and the two are equal
 * only on the process's first thread.
 */
#include "toolkit/thread_check.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/logging/logging.h"

namespace ui {
namespace {

// Logs "<function> must run on <required>, not on thread <actual>" and aborts.
[[noreturn]] void AbortOnWrongThread(const std::string& required, int actual, const std::source_location& where) {
  WriteLogFormatted("error", where.file_name(), static_cast<int>(where.line()), "%s must run on %s, not on thread %d",
                    where.function_name(), required.c_str(), actual);
  std::fprintf(stderr, "%s:%u: %s must run on %s, not on thread %d\n", where.file_name(), where.line(),
               where.function_name(), required.c_str(), actual);
  std::abort();
}

}  // namespace

void ReportWrongThread(int required, int actual, const std::source_location& where) {
  AbortOnWrongThread("thread " + std::to_string(required), actual, where);
}

bool IsProcessFirstThread() { return gettid() == getpid(); }

void ReportNotFirstThread(const std::source_location& where) {
  // The actual id reported is the toolkit's id, which is -1 on a thread that has none.
  AbortOnWrongThread("the process's first thread", ThreadManager::CurrentThreadId(), where);
}

}  // namespace ui
