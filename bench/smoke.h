#pragma once

// A smoke run (VELMORA_BENCH_SMOKE=1, as scripts/test makes with --benchmark_min_time=0) runs
// every benchmark once at a small size, so that a broken one fails CI; its figures mean nothing.
// Benchmarks with a fixed number of runs or a large size of their own take them through `sized`.

#include <string_view>

#include "env/environment.h"

namespace dovek_bench {

inline bool smoke() {
  // Read while the benchmarks register, before main.
  static const bool on = [] {
    auto v = dovek_env::Environment::capture_variable("VELMORA_BENCH_SMOKE").get("VELMORA_BENCH_SMOKE");
    return v && !v->empty() && *v != "0";
  }();
  return on;
}

// `full` in a measuring run, `small` in a smoke run.
template <class T>
T sized(T full, T small) {
  return smoke() ? small : full;
}

}  // namespace dovek_bench
