// Leasing an installed toolchain re-verifies every file it lists (size, mode and SHA-256), so
// its cost grows with the toolchain. Target: a 200 MB, 5,000-file toolchain in under a second
// with a warm page cache.

#include <benchmark/benchmark.h>

#include <fstream>
#include <map>

#include "bench/smoke.h"
#include "dovek-toolchain/manifest.h"
#include "dovek-toolchain/store.h"
#include "formats/digest.h"
#include "testing/temp_home.h"

namespace dovek_bench {

namespace {

namespace fsys = std::filesystem;

void write(const fsys::path& p, const std::string& bytes, fsys::perms mode) {
  fsys::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the bytes have reached the file
  // before its mode is set and before a later step reads or moves it.
  std::ofstream(p, std::ios::binary) << bytes;
  // Replaces the whole mode instead of adding to it, so the file ends with exactly `mode` whatever
  // the umask gave it at creation.
  fsys::permissions(p, mode);
}

// Places a development toolchain of `files` files of `size` bytes each into the store at
// `root`; its revision.
std::string place(const fsys::path& root, size_t files, size_t size) {
  const std::string caps =
      R"({"schema_version":1,"cli_version":"1.4.0","source_revision":"0123456789abcdef0123456789abcdef01234567",)"
      R"("runtime_version":"rt-9","target":")" +
      std::string(dovek_toolchain::manifest::kHostTarget) +
      R"(","canvas_protocol":1,"features":["app.dev","visualize.init","visualize.formats","visualize.inspect",)"
      R"("visualize.typecheck","visualize.dev","visualize.shutdown"]})";
  std::map<std::string, std::string> listed;
  // One buffer serves every file: only the marked bytes change from one file to the next, the rest
  // stay zero.
  std::string content(size, '\0');
  for (size_t i = 0; i < files; ++i) {
    // Marks one byte in each 4096. As `j` is a multiple of 256, the cast leaves `i` modulo 256 in
    // every mark: file 5 is marked with 5, and so is file 261.
    for (size_t j = 0; j < content.size(); j += 4096) content[j] = static_cast<char>(i + j);
    // The first four paths are fixed; the others spread over 50 package directories, with the
    // index in the name to keep them distinct. File 57 becomes `pkg7/f57`.
    std::string path = i == 0   ? "norv/bin/norv"
                       : i == 1 ? "node/bin/node"
                       : i == 2 ? "node/bin/npm"
                       : i == 3 ? "node/lib/node_modules/npm/bin/npm-cli.js"
                                : "node/lib/node_modules/pkg" + std::to_string(i % 50) + "/f" + std::to_string(i);
    // Digest, size and executable flag describe the same bytes and mode that are written just
    // below. The two `i < 3` tests must change together, or the entry no longer matches its file.
    listed[path] = R"({"sha256":")" + dovek_formats::sha256_hex(content) + R"(","size":)" +
                   std::to_string(content.size()) + R"(,"executable":)" + (i < 3 ? "true" : "false") + "}";
    write(root / "staging" / path, content, i < 3 ? fsys::perms(0700) : fsys::perms(0600));
  }
  std::string files_json = "{";
  // The opening brace alone has size 1, so the first entry gets no comma. The map gives the paths
  // in sorted order.
  for (const auto& [p, v] : listed) files_json += (files_json.size() > 1 ? "," : "") + ("\"" + p + "\":" + v);
  files_json += "}";
  const std::string manifest = R"({"schema_version":1,"development":true,"target":")" +
                               std::string(dovek_toolchain::manifest::kHostTarget) + R"(","norv":)" + caps +
                               R"(,"node_version":"v22.1.0","npm_version":"10.7.0","archive":{"name":"norv.tar.gz",)"
                               R"("sha256":")" +
                               std::string(64, 'a') + R"(","size":1},"files":)" + files_json + "}";
  // The digest covers the finished manifest text and names both the version directory and the lock
  // file, so any change to the manifest has to come before this line.
  const std::string revision = dovek_formats::sha256_hex(manifest);
  fsys::create_directories(root / "locks");
  fsys::create_directories(root / "versions");
  write(root / "staging/manifest.json", manifest, fsys::perms(0600));
  // Moves the complete tree, manifest included, in one step; `versions` has to exist by now.
  fsys::rename(root / "staging", root / "versions" / revision);
  write(root / "locks" / revision, "", fsys::perms(0600));
  return revision;
}

void BM_LeaseVerifiesEveryFile(benchmark::State& state) {
  dovek_testing::TempDir dir;
  const size_t files = static_cast<size_t>(state.range(0));
  // Mebibytes to bytes: 200 becomes 209,715,200, which over 5,000 files gives 41,943 bytes each
  // after rounding down.
  const size_t total = static_cast<size_t>(state.range(1)) << 20;
  const fsys::path root = dir.path() / "toolchains";
  const std::string revision = place(root, files, total / files);
  dovek_toolchain::store::Store store(root);
  // A failure here also keeps the timed loop from running, since the library skips the loop once
  // an error is set.
  if (!store.lease(revision)) state.SkipWithError("the placed toolchain does not lease");  // warms the cache
  for (auto _ : state) {
    auto lease = store.lease(revision);
    if (!lease) {
      state.SkipWithError("lease failed");
      // Setting the error does not leave a loop already running, hence the explicit break.
      break;
    }
    benchmark::DoNotOptimize(lease);
  }
  // The library divides this product by the elapsed time, which is wall time because of
  // `UseRealTime`.
  state.counters["bytes_per_s"] = benchmark::Counter(
      static_cast<double>(total) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LeaseVerifiesEveryFile)
    ->Args({5000, 200})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(dovek_bench::sized(3, 1));

}  // namespace

}  // namespace dovek_bench
