#include "common/logging/logging.h"

#include <fcntl.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

#include "common/misctools/misctools.h"
#include "common/text/log_text.h"
#include "common/text/textcodec.h"

namespace {

constexpr std::size_t kMaxFileSize = 5242880;
constexpr std::size_t kMaxRotatedFiles = 3;
constexpr std::size_t kLineLimit = 4096;  // bytes of a log line, its NUL included

// The logger is published once and lives until the process ends: it is held from a
// pointer that is never destroyed, so threads still logging during exit stay safe.
std::atomic<spdlog::logger*> file_logger{nullptr};
std::atomic<bool> console_echo{false};

std::shared_ptr<spdlog::logger>& LoggerHolder() {
  static auto* holder = new std::shared_ptr<spdlog::logger>();
  return *holder;
}

// Appends printf output to the line at `used`, keeping it within kLineLimit.
void AppendFormatted(char* line, std::size_t& used, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
void AppendFormatted(char* line, std::size_t& used, const char* format, va_list args) {
  if (used + 1 >= kLineLimit) return;
  const int wanted = std::vsnprintf(line + used, kLineLimit - used, format, args);
  if (wanted < 0) {
    line[used] = '\0';
    return;
  }
  used += std::min(static_cast<std::size_t>(wanted), kLineLimit - used - 1);
}

void AppendFormatted(char* line, std::size_t& used, const char* format, ...) __attribute__((format(printf, 3, 4)));
void AppendFormatted(char* line, std::size_t& used, const char* format, ...) {
  va_list args;
  va_start(args, format);
  AppendFormatted(line, used, format, args);
  va_end(args);
}

}  // namespace

std::string InitFileLogger(const std::string& work_folder, const std::string& file_name) {
  static std::mutex init_mutex;
  std::lock_guard lock(init_mutex);
  if (spdlog::logger* existing = file_logger.load()) return existing->name();

  const std::string folder = FormatString("%s/logs/%s", work_folder.c_str(), "main");
  // A folder that cannot be made shows up below, when the file cannot be opened.
  CreateDirectoryTree(folder);
  const std::string path = FormatString("%s/%s", folder.c_str(), file_name.c_str());
  // The library opens the file (again at each rotation) without close-on-exec.
  spdlog::file_event_handlers handlers;
  handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) {
    if (file != nullptr) fcntl(fileno(file), F_SETFD, FD_CLOEXEC);
  };
  try {
    LoggerHolder() = spdlog::rotating_logger_mt(file_name, path, kMaxFileSize, kMaxRotatedFiles, false, handlers);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "log file %s not opened: %s\n", PathForLog(path).c_str(), error.what());
    return {};
  }
  file_logger.store(LoggerHolder().get(), std::memory_order_release);
  return file_name;
}

void SetLogConsoleEcho(bool on) { console_echo.store(on, std::memory_order_relaxed); }

void WriteLogLine(const char* line) {
  spdlog::logger* logger = file_logger.load(std::memory_order_acquire);
  if (logger == nullptr || line == nullptr) return;
  logger->info(spdlog::string_view_t(line));
  logger->flush();
  if (console_echo.load(std::memory_order_relaxed)) {
    // One write per line, so echoed lines of different threads never mix within a line.
    std::string echo(line);
    echo += '\n';
    std::fwrite(echo.data(), 1, echo.size(), stdout);
    std::fflush(stdout);
  }
}

void WriteLogFormatted(const char* category, const char* file, int line, const char* format, ...) {
  // Without a logger the line would go nowhere: skip building it.
  if (file_logger.load(std::memory_order_acquire) == nullptr) return;
  auto text = std::make_unique<char[]>(kLineLimit + 1);
  std::size_t used = 0;
  AppendFormatted(text.get(), used, "[%s]-[%s] \"", category ? category : "", GetTimeStamp(0).c_str());
  va_list args;
  va_start(args, format);
  AppendFormatted(text.get(), used, format, args);
  va_end(args);
  AppendFormatted(text.get(), used, "\"File:%s, Line:%d, Tid:%llu, Pid:%d", file ? file : "", line,
                  static_cast<unsigned long long>(gettid()), static_cast<int>(getpid()));
  WriteLogLine(text.get());
}
