// A release bundle is read from its archive, which walks every entry's path. Its cost per path
// byte stays the same however deep the folders go: 1,000 files in one folder 512 levels down cost
// per byte what they cost 64 levels down.

#include <benchmark/benchmark.h>

#include "bench/per_unit.h"
#include "bench/smoke.h"
#include "testing/tar.h"
#include "updater/macos_archive.h"

namespace dovek_bench {

namespace {

// A PAX extended header's record: "LEN key=value\n", LEN counting the whole record.
std::string pax(const std::string& key, const std::string& value) {
  const std::string rest = " " + key + "=" + value + "\n";
  size_t len = rest.size() + 1;
  while (std::to_string(len).size() + rest.size() != len) ++len;
  return std::to_string(len) + rest;
}

// `files` one-byte files in one folder `depth` levels below Contents, and the app's two files;
// the bytes of all their paths.
std::string deep_bundle(size_t depth, size_t files, size_t& path_bytes) {
  std::string folder = "Velmora.app/Contents";
  for (size_t i = 0; i < depth; ++i) folder += "/a";
  std::vector<dovek_testing::TarEntry> entries;
  path_bytes = 0;
  for (size_t i = 0; i < files; ++i) {
    const std::string path = folder + "/f" + std::to_string(i);
    path_bytes += path.size();
    entries.emplace_back("PaxHeaders/0", pax("path", path), 'x');
    entries.emplace_back("stand-in", "x");
  }
  entries.emplace_back("Velmora.app/Contents/Info.plist", "<plist/>");
  dovek_testing::TarEntry exe("Velmora.app/Contents/MacOS/velmora", "#!/bin/sh\n");
  exe.mode = 0755;
  entries.push_back(std::move(exe));
  return dovek_testing::tar_gz(entries);
}

void BM_ExtractDeepBundle(benchmark::State& state) {
  size_t path_bytes = 0;
  const std::string archive = deep_bundle(static_cast<size_t>(state.range(0)), sized<size_t>(1000, 20), path_bytes);
  for (auto _ : state) {
    auto bundle = dovek_updater::macos_archive::extract_bundle(archive);
    if (!bundle) {
      state.SkipWithError("the bundle was refused");
      break;
    }
    benchmark::DoNotOptimize(bundle);
  }
  state.counters["per_path_byte"] = time_per(static_cast<double>(path_bytes));
}
BENCHMARK(BM_ExtractDeepBundle)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond)->Iterations(sized(3, 1));

}  // namespace

}  // namespace dovek_bench
