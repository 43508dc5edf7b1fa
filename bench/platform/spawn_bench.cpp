// What starting a guarded child costs a process with a large heap: the start time of
// platform::StartProcess of /bin/true (from the call until the child has exec'd) before
// and after the process has touched --heap-mib MiB, and the time to write one byte of every
// page of that heap right after a start against the same writes without a start (a fork
// leaves the pages write-protected until they are written again). Medians of the rounds,
// taken one after the other. See bench/README.md.
//
//   spawn_bench [--heap-mib 1024] [--rounds 30]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/support/bench_support.h"
#include "platform/spawn.h"

namespace {

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The start of one child, in milliseconds; negative when it failed.
double TimeOneStart() {
  const Clock::time_point start = Clock::now();
  const pid_t child = platform::StartProcess({"/bin/true"}, "");
  const double elapsed = MillisecondsSince(start);
  if (child <= 0 || platform::WaitForExit(child) != 0) return -1;
  return elapsed;
}

// Writes one byte of every page; milliseconds.
double TouchEveryPage(char* heap, std::size_t size, std::size_t page) {
  const Clock::time_point start = Clock::now();
  for (std::size_t offset = 0; offset < size; offset += page) heap[offset] = static_cast<char>(heap[offset] + 1);
  return MillisecondsSince(start);
}

}  // namespace

int main(int argc, char** argv) {
  const bench::CommandLine options(argc, argv);
  const auto heap_size = static_cast<std::size_t>(options.Number("--heap-mib", 1024)) << 20;
  const int rounds = options.Count("--rounds", 30);
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

  std::vector<double> small_starts, large_starts, touch_after_start, touch_alone;
  for (int round = 0; round < rounds; ++round) small_starts.push_back(TimeOneStart());

  const std::unique_ptr<char[]> heap(new char[heap_size]);
  std::memset(heap.get(), 1, heap_size);
  for (int round = 0; round < rounds; ++round) {
    large_starts.push_back(TimeOneStart());
    touch_after_start.push_back(TouchEveryPage(heap.get(), heap_size, page));
    touch_alone.push_back(TouchEveryPage(heap.get(), heap_size, page));
  }
  for (const std::vector<double>* times : {&small_starts, &large_starts}) {
    for (double time : *times) {
      if (time < 0) {
        std::fprintf(stderr, "a child did not start or end as it should\n");
        return 1;
      }
    }
  }
  std::printf("child start, median of %d: %.3f ms without the heap, %.3f ms with %zu MiB touched\n", rounds,
              bench::Median(small_starts), bench::Median(large_starts), heap_size >> 20);
  std::printf("writing every page of the heap: %.3f ms right after a start, %.3f ms without one\n",
              bench::Median(touch_after_start), bench::Median(touch_alone));
  return 0;
}
