// Clock readings.

#include "common/misctools/time_stamp.h"

#include "common/misctools/misctools.h"
#include "common/text/textcodec.h"

std::int64_t GetTickMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // A monotonic clock, so wall-clock changes do not move it: 5 s and 123456789 ns give 5123.
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::string FormatTimeStamp(const timespec& when, int mode) {
  tm local{};
  if (localtime_r(&when.tv_sec, &local) == nullptr) return {};
  char text[64];
  if (strftime(text, sizeof text, "%F %T", &local) == 0) return {};
  const long nanos = when.tv_nsec;
  switch (mode) {
    case 1:
      // Fractions have no zero padding. 123456789 ns gives ".123" in mode 1, ".123.456" in mode 2
      // and ".123.456.789" in mode 3, while 5000000 ns gives ".5".
      return FormatString("%s.%ld", text, nanos / 1000000);
    case 2:
      return FormatString("%s.%ld.%ld", text, nanos / 1000000, nanos / 1000 % 1000);
    case 3:
      return FormatString("%s.%ld.%ld.%ld", text, nanos / 1000000, nanos / 1000 % 1000, nanos % 1000);
    default:
      return text;
  }
}

std::string GetTimeStamp(int mode) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return FormatTimeStamp(now, mode);
}
