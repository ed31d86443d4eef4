#pragma once

// A counter of the time one unit of an iteration's work takes (a delta, an entry, a topic), so
// that runs of different sizes read alike when the cost grows linearly.

#include <benchmark/benchmark.h>

namespace dovek_bench {

inline benchmark::Counter time_per(double units) {
  return benchmark::Counter(units, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace dovek_bench
