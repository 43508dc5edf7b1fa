/*
 * Writes a text crash report when a fatal signal arrives or std::terminate runs, using fixed
 * buffers and no allocation. InstallCrashHandlers copies the folder, program name and UTC offset
 * into the static Prepared block, loads the unwinder, sets up an alternate stack and registers
 * OnFatalSignal and OnTerminate. Both handlers funnel into WriteCrashReport, which admits one
 * writer thread at a time through writer_thread. It builds the file name with
 * FormatCrashReportName, creates the file exclusively and fills it through WriteReportBody: a
 * header, the registers, a backtrace and the memory maps. Afterwards the signal's default action
 * is restored so the process ends by that signal.
 */
#include "platform/crash_report.h"

#include <cxxabi.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>
#include <typeinfo>

#include "platform/unique_fd.h"

namespace platform {
namespace {

// These signals are handled, and all of them are blocked while a handler runs.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr char kFallbackName[] = "crash_fallback.dmp";
// Caps the copy of /proc/self/maps at 256 KiB, so a process with many mappings still gets a report
// of bounded size.
constexpr std::size_t kMaxMapsCopy = 256 * 1024;
constexpr int kMaxFrames = 64;

// Everything the writer needs, prepared at install time: a signal handler may neither
// allocate nor take the C library's locks.
struct Prepared {
  char folder[PATH_MAX] = "./";
  char exe_name[256] = "";
  // Taken once from tm_gmtoff; a change of offset after install is not reflected in report times
  // or names.
  long utc_offset_seconds = 0;  // local time = UTC + offset, as it was at install time
};
Prepared prepared;
std::atomic<bool> installed{false};

// Thread id of the thread writing a report now, 0 when none does.
std::atomic<long> writer_thread{0};

// The kernel thread id, which differs from the pid on every thread but the main one.
long CurrentThreadId() { return syscall(SYS_gettid); }

// Truncates to size - 1 bytes and always terminates, so size must be at least 1.
void CopyText(char* out, std::size_t size, const char* text) {
  std::size_t n = std::min(std::strlen(text), size - 1);
  std::memcpy(out, text, n);
  out[n] = '\0';
}

// Appends text and numbers into a fixed buffer, never past its end.
class Text {
 public:
  // Writes buffer_[0] at once, so the buffer must hold at least one byte.
  Text(char* buffer, std::size_t size) : buffer_(buffer), size_(size) { buffer_[0] = '\0'; }
  Text& Put(const char* text) {
    while (*text) PutChar(*text++);
    return *this;
  }
  // min_width pads with leading zeros but never cuts: Decimal(7, 2) gives "07", and Decimal(123,
  // 2) gives "123".
  Text& Decimal(std::uint64_t value, int min_width = 1) {
    char digits[24];
    int n = 0;
    do {
      // Digits are collected least significant first and emitted in reverse; 24 slots exceed the
      // 20 digits of the largest 64-bit value.
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    for (int pad = n; pad < min_width; ++pad) PutChar('0');
    while (n > 0) PutChar(digits[--n]);
    return *this;
  }
  // Leading zero nibbles are skipped but the last one is always printed: Hex(0) gives "0x0" and
  // Hex(0x1f) gives "0x1f".
  Text& Hex(std::uint64_t value) {
    Put("0x");
    bool started = false;
    for (int shift = 60; shift >= 0; shift -= 4) {
      const unsigned nibble = static_cast<unsigned>(value >> shift) & 0xF;
      if (nibble != 0 || started || shift == 0) {
        started = true;
        PutChar("0123456789abcdef"[nibble]);
      }
    }
    return *this;
  }
  bool overflow() const { return overflow_; }
  std::size_t length() const { return length_; }
  const char* c_str() const { return buffer_; }

 private:
  // One byte is kept for the NUL. Once the buffer is full, this and every later character are
  // dropped and overflow is set, and the text stays terminated.
  void PutChar(char c) {
    if (length_ + 1 >= size_) {
      overflow_ = true;
      return;
    }
    buffer_[length_++] = c;
    buffer_[length_] = '\0';
  }

  char* buffer_;
  std::size_t size_;
  std::size_t length_ = 0;
  bool overflow_ = false;
};

// A report that cannot be written has nowhere else to go: write failures are not reported.
void WriteBytes(int fd, const char* data, std::size_t size) { WriteAll(fd, std::string_view(data, size)); }

void WriteText(int fd, const Text& text) { WriteBytes(fd, text.c_str(), text.length()); }

// Civil date of a day count since 1970-01-01 (H. Hinnant's algorithm): no C library call.
CrashTime CivilTime(long long seconds) {
  // Splits off the time of day and floors it for negative input: -1 second becomes days -1 with
  // rest 86399, which is 23:59:59 on the day before the epoch day.
  long long days = seconds / 86400;
  long long rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Days are counted from a March 1 origin, so a leap day falls at the end of a counted year;
  // 146097 is the number of days in 400 Gregorian years.
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // mp counts months from March (0 for March, 11 for February), hence the month mapping below and
  // the extra year for January and February. Zero seconds gives mp 10, month 1, day 1 and year
  // 1970.
  const unsigned mp = (5 * day_of_year + 2) / 153;
  CrashTime time;
  time.day = day_of_year - (153 * mp + 2) / 5 + 1;
  time.month = mp < 10 ? mp + 3 : mp - 9;
  time.year = static_cast<unsigned>(year_of_era + era * 400 + (time.month <= 2 ? 1 : 0));
  time.hour = static_cast<unsigned>(rest / 3600);
  time.minute = static_cast<unsigned>(rest % 3600 / 60);
  time.second = static_cast<unsigned>(rest % 60);
  return time;
}

CrashTime LocalTimeNow() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return CivilTime(static_cast<long long>(now.tv_sec) + prepared.utc_offset_seconds);
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "?";
  }
}

// Reports from std::terminate pass no context and get no register section.
void WriteRegisters(int fd, const void* context) {
  if (!context) return;
  const auto* uc = static_cast<const ucontext_t*>(context);
  char buffer[1024];
  Text text(buffer, sizeof buffer);
  text.Put("registers:\n");
#if defined(__x86_64__)
  static constexpr struct {
    const char* name;
    int index;
  } kRegisters[] = {{"rip", REG_RIP}, {"rsp", REG_RSP}, {"rbp", REG_RBP}, {"rax", REG_RAX}, {"rbx", REG_RBX},
                    {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rsi", REG_RSI}, {"rdi", REG_RDI}, {"r8", REG_R8},
                    {"r9", REG_R9},   {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13},
                    {"r14", REG_R14}, {"r15", REG_R15}, {"efl", REG_EFL}, {"err", REG_ERR}, {"trapno", REG_TRAPNO}};
  for (const auto& reg : kRegisters) {
    text.Put("  ").Put(reg.name).Put(" ").Hex(static_cast<std::uint64_t>(uc->uc_mcontext.gregs[reg.index])).Put("\n");
  }
#elif defined(__aarch64__)
  text.Put("  pc ").Hex(uc->uc_mcontext.pc).Put("\n  sp ").Hex(uc->uc_mcontext.sp).Put("\n");
  // x0 to x30 follow pc and sp.
  for (int i = 0; i < 31; ++i) text.Put("  x").Decimal(static_cast<unsigned>(i)).Put(" ").Hex(uc->uc_mcontext.regs[i]).Put("\n");
#else
  text.Put("  (not recorded on this machine)\n");
#endif
  WriteText(fd, text);
}

void CopyProcessMaps(int fd) {
  const int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps < 0) return;
  char block[4096];
  std::size_t copied = 0;
  while (copied < kMaxMapsCopy) {
    // The last read is shortened, so the copy stops exactly at the cap.
    const ssize_t n = read(maps, block, std::min(sizeof block, kMaxMapsCopy - copied));
    // A read interrupted by a signal is retried; end of file or any other error ends the copy.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    WriteBytes(fd, block, static_cast<std::size_t>(n));
    copied += static_cast<std::size_t>(n);
  }
  close(maps);
}

// One report. `signal` 0 means std::terminate; `note` is an extra line or null.
void WriteReportBody(int fd, int signal, const siginfo_t* info, const void* context, const CrashTime& time,
                     long tid, const char* note) {
  // The header lines are sent in one write; text beyond 1024 bytes is cut off.
  char buffer[1024];
  Text text(buffer, sizeof buffer);
  text.Put("Crash report\nprogram: ").Put(prepared.exe_name);
  text.Put("\npid: ").Decimal(static_cast<std::uint64_t>(getpid()));
  text.Put("\nthread: ").Decimal(static_cast<std::uint64_t>(tid));
  text.Put("\ntime: ").Decimal(time.year, 4).Put("-").Decimal(time.month, 2).Put("-").Decimal(time.day, 2);
  text.Put(" ").Decimal(time.hour, 2).Put(":").Decimal(time.minute, 2).Put(":").Decimal(time.second, 2).Put("\n");
  if (signal != 0) {
    text.Put("signal: ").Decimal(static_cast<unsigned>(signal)).Put(" (").Put(SignalName(signal)).Put(")\n");
    if (info) {
      // si_code is negative for some signals sent from user space; since Decimal is unsigned, the
      // sign is written first and then the magnitude, so -6 prints as "-6".
      text.Put("code: ").Put(info->si_code < 0 ? "-" : "");
      text.Decimal(static_cast<std::uint64_t>(info->si_code < 0 ? -static_cast<long>(info->si_code) : info->si_code));
      text.Put("\nfault address: ").Hex(reinterpret_cast<std::uintptr_t>(info->si_addr)).Put("\n");
    }
  } else {
    text.Put("terminate: uncaught exception or a failed noexcept\n");
  }
  if (note) text.Put(note).Put("\n");
  WriteText(fd, text);
  WriteRegisters(fd, context);

  static const char kBacktrace[] = "backtrace:\n";
  WriteBytes(fd, kBacktrace, sizeof kBacktrace - 1);
  void* frames[kMaxFrames];
  // The frames include the handler's own frames above the faulting code.
  const int count = backtrace(frames, kMaxFrames);
  // Writes the symbols straight to fd, without the malloc that backtrace_symbols needs.
  backtrace_symbols_fd(frames, count, fd);

  static const char kMaps[] = "maps:\n";
  WriteBytes(fd, kMaps, sizeof kMaps - 1);
  CopyProcessMaps(fd);
}

// Waits (bounded) until no other thread writes a report. False when this thread is the
// writer already, i.e. the writer itself faulted.
bool EnterWriter(long tid) {
  // At most 10000 tries of 1 ms each, about ten seconds; after that this thread gives up without a
  // report.
  for (int waited_ms = 0; waited_ms < 10000; ++waited_ms) {
    long expected = 0;
    if (writer_thread.compare_exchange_strong(expected, tid)) return true;
    // A fault inside this thread's own report finds its own id here and writes nothing more.
    if (expected == tid) return false;
    struct timespec pause {0, 1000000};
    nanosleep(&pause, nullptr);
  }
  return false;
}

void WriteCrashReport(int signal, const siginfo_t* info, const void* context, const char* note) {
  const long tid = CurrentThreadId();
  if (!EnterWriter(tid)) return;

  const CrashTime time = LocalTimeNow();
  char path[PATH_MAX];
  // A zero length means the path did not fit; no report file is tried and the marker is made
  // instead.
  const std::size_t length = FormatCrashReportName(path, sizeof path, prepared.folder, prepared.exe_name, time,
                                                   static_cast<unsigned>(getpid()), static_cast<unsigned>(tid));
  int fd = -1;
  if (length != 0) {
    // A report of the same name (same second, same thread) is replaced, never written
    // through a link that someone put in its place.
    unlink(path);
    fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) {
    // Marks the attempt when no report can be made.
    const int marker = open(kFallbackName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (marker >= 0) close(marker);
    // The writer slot is released on this path as on the successful one, so later faults on other
    // threads can still report.
    writer_thread.store(0);
    return;
  }
  WriteReportBody(fd, signal, info, context, time, tid, note);
  // Only the result of close decides between "success" and "failed" in the message on stdout.
  const bool written = close(fd) == 0;

  char buffer[PATH_MAX + 64];
  Text message(buffer, sizeof buffer);
  message.Put("Minidump ").Put(written ? "success" : "failed").Put(" written: ").Put(path).Put("\n");
  WriteText(STDOUT_FILENO, message);
  writer_thread.store(0);
}

void OnFatalSignal(int signal, siginfo_t* info, void* context) {
  // The handler's calls may change errno; it is restored for the interrupted code when a fault
  // returns.
  const int saved_errno = errno;
  WriteCrashReport(signal, info, context, nullptr);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  // With the default action back, the raised signal ends the process instead of reentering this
  // handler. While the handler runs the signal stays blocked, so it takes effect when the handler
  // returns.
  sigaction(signal, &default_action, nullptr);
  // A signal sent by a process (kill, raise, abort) is sent again; a fault happens
  // again when the faulting instruction runs once more after this handler returns.
  if (info == nullptr || info->si_code <= 0) raise(signal);
  errno = saved_errno;
}

void OnTerminate() {
  char note[512];
  Text text(note, sizeof note);
  // The name is the implementation's type_info name; the 512-byte buffer cuts longer names.
  if (const std::type_info* type = abi::__cxa_current_exception_type()) text.Put("exception type: ").Put(type->name());
  WriteCrashReport(0, nullptr, nullptr, text.length() ? text.c_str() : nullptr);
  // This report says more than a second one for the abort would: keep it.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  // Restoring SIGABRT to its default lets abort end the process without passing through
  // OnFatalSignal and writing a second report.
  sigaction(SIGABRT, &default_action, nullptr);
  std::abort();
}

// The calling thread's alternate signal stack, released when the thread ends.
struct AltSignalStack {
  // mapping and size cover the whole mapping, guard page included, as munmap needs.
  void* mapping = nullptr;
  std::size_t size = 0;

  ~AltSignalStack() {
    if (!mapping) return;
    stack_t disable {};
    disable.ss_flags = SS_DISABLE;
    sigaltstack(&disable, nullptr);
    munmap(mapping, size);
  }
};
// thread_local, so each thread's destructor frees its own stack when that thread ends.
thread_local AltSignalStack alt_signal_stack;

}  // namespace

std::size_t FormatCrashReportName(char* out, std::size_t size, const char* folder, const char* exe_name,
                                  const CrashTime& time, unsigned pid, unsigned tid) {
  // Text writes out[0] at once, so an empty buffer is refused here.
  if (size == 0) return 0;
  Text text(out, size);
  text.Put(folder).Put("crash_").Put(exe_name).Put("_");
  // The fields follow each other without separators, each padded: month 3 and second 9 become "03"
  // and "09".
  text.Decimal(time.year, 4).Decimal(time.month, 2).Decimal(time.day, 2).Put("_");
  text.Decimal(time.hour, 2).Decimal(time.minute, 2).Decimal(time.second, 2);
  text.Put("_pid").Decimal(pid).Put("_tid").Decimal(tid).Put(".dmp");
  // On overflow the output is cleared, so a truncated name is never used as a path.
  if (text.overflow()) {
    out[0] = '\0';
    return 0;
  }
  return text.length();
}

void EnsureAltSignalStack() {
  if (alt_signal_stack.mapping) return;
  stack_t current {};
  // A thread that already has an enabled alternate stack keeps it, whoever set it up.
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;  // has one already
  const long page = sysconf(_SC_PAGESIZE);
  const long minimum = sysconf(_SC_SIGSTKSZ);
  // At least 64 KiB, or the system's minimum signal stack size when that is larger.
  const std::size_t usable = std::max<std::size_t>(64 * 1024, minimum > 0 ? static_cast<std::size_t>(minimum) : 0);
  const std::size_t size = usable + static_cast<std::size_t>(page);
  void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return;
  // The lowest page is made inaccessible, so a handler that overruns its stack faults instead of
  // writing into the memory below.
  mprotect(mapping, static_cast<std::size_t>(page), PROT_NONE);  // guard page below the stack
  stack_t stack {};
  stack.ss_sp = static_cast<char*>(mapping) + page;
  stack.ss_size = usable;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(mapping, size);
    return;
  }
  alt_signal_stack.mapping = mapping;
  alt_signal_stack.size = size;
}

void InstallCrashHandlers(const std::string& folder, const std::string& exe_name) {
  // exchange makes every later call, even a concurrent one, return here.
  if (installed.exchange(true)) return;
  const std::string report_folder = folder.empty() ? std::string("./") : folder;
  CopyText(prepared.folder, sizeof prepared.folder, report_folder.c_str());
  CopyText(prepared.exe_name, sizeof prepared.exe_name, exe_name.c_str());
  const time_t now = time(nullptr);
  struct tm local {};
  // When localtime_r fails, the offset stays 0 and reports use UTC.
  if (localtime_r(&now, &local)) prepared.utc_offset_seconds = local.tm_gmtoff;

  // The first backtrace loads the unwinder; do it now, not inside a signal handler.
  void* frames[2];
  backtrace(frames, 2);

  // Only the installing thread gets a stack here; other threads need their own
  // EnsureAltSignalStack call.
  EnsureAltSignalStack();
  std::set_terminate(OnTerminate);
  struct sigaction action {};
  action.sa_sigaction = OnFatalSignal;
  // SA_ONSTACK runs the handler on the thread's alternate stack when it has one, so a stack
  // overflow can still be reported.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  // Another fault while a report is written ends the process at once.
  for (int signal : kFatalSignals) sigaddset(&action.sa_mask, signal);
  for (int signal : kFatalSignals) sigaction(signal, &action, nullptr);
}

}  // namespace platform
