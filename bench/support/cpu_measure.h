// CPU time of the calling thread and percentiles of measured times, for the benchmarks that time
// single calls on an I/O thread.
#pragma once

#include <algorithm>
#include <ctime>
#include <vector>

namespace bench_support {

inline double threadCpuMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// The value at fraction p (0..1) of the sorted values.
inline double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5));
  return values[index];
}

}  // namespace bench_support
