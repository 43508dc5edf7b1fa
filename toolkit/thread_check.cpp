#include "toolkit/thread_check.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/logging/logging.h"

namespace ui {

void ReportWrongThread(int required, int actual, const std::source_location& where) {
  WriteLogFormatted("error", where.file_name(), static_cast<int>(where.line()),
                    "%s must run on thread %d, not on thread %d", where.function_name(), required, actual);
  std::fprintf(stderr, "%s:%u: %s must run on thread %d, not on thread %d\n", where.file_name(), where.line(),
               where.function_name(), required, actual);
  std::abort();
}

bool IsProcessFirstThread() { return gettid() == getpid(); }

void ReportNotFirstThread(const std::source_location& where) {
  WriteLogFormatted("error", where.file_name(), static_cast<int>(where.line()),
                    "%s must run on the process's first thread, not on thread %d", where.function_name(),
                    ThreadManager::CurrentThreadId());
  std::fprintf(stderr, "%s:%u: %s must run on the process's first thread, not on thread %d\n", where.file_name(),
               where.line(), where.function_name(), ThreadManager::CurrentThreadId());
  std::abort();
}

}  // namespace ui
