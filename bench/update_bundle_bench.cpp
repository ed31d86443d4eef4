// A release bundle is read from its archive and written beside the installed one; both walk every
// entry's path. Their cost per path byte does not grow with the depth of the folders: 1,000 files
// in one folder 512 levels down cost no more per byte than they cost 64 levels down.

#include <benchmark/benchmark.h>

#include "bench/per_unit.h"
#include "bench/smoke.h"
#include "testing/tar.h"
#include "testing/temp_home.h"
#include "updater/archive.h"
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

void BM_WriteDeepBundle(benchmark::State& state) {
  size_t path_bytes = 0;
  auto bundle = dovek_updater::macos_archive::extract_bundle(
      deep_bundle(static_cast<size_t>(state.range(0)), sized<size_t>(1000, 20), path_bytes));
  if (!bundle) {
    state.SkipWithError("the bundle was refused");
    return;
  }
  dovek_testing::TempDir dir;
  size_t run = 0;
  for (auto _ : state) {
    auto written =
        dovek_updater::archive::write_bundle(dir.path() / ("Velmora" + std::to_string(run++) + ".app"), *bundle);
    if (!written) {
      state.SkipWithError("the bundle was not written");
      break;
    }
  }
  state.counters["per_path_byte"] = time_per(static_cast<double>(path_bytes));
}
BENCHMARK(BM_WriteDeepBundle)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(sized(3, 1));

}  // namespace

}  // namespace dovek_bench
