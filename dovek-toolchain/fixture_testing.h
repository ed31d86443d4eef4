#pragma once

// A fake NORV toolchain for tests: shell scripts standing in for norv, node and npm, its
// manifest, a gzip-compressed tar of it, and a store it can be placed in.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "async/race.h"
#include "async/runtime.h"
#include "dovek-toolchain/manifest.h"
#include "process/codesign.h"
#include "testing/tar.h"
#include "testing/temp_home.h"

namespace dovek_toolchain::testing_fixture {

struct FakeFile {
  std::string content;
  bool executable = false;
};

struct FakeToolchain {
  FakeToolchain();

  manifest::Capabilities caps;
  std::string node_version = "v22.1.0";
  std::string npm_version = "10.7.0";
  bool development = true;
  std::string archive_name = "norv.tar.gz";
  std::map<std::string, FakeFile> files;

  // The manifest's files map, from `files`.
  std::string files_json() const;
  // The manifest for an archive of that digest and size.
  std::string manifest_json(const std::string& archive_sha, uint64_t archive_size) const;
};

using dovek_testing::tar_gz;
using dovek_testing::TarEntry;
std::vector<TarEntry> entries_of(const FakeToolchain& t);

struct Published {
  std::string manifest;  // its bytes
  std::string revision;
  std::string archive;
};
// The archive and manifest of `t`.
Published publish(const FakeToolchain& t);
// Writes `p` as `<dir>/manifest.json` beside its archive; the manifest's path.
std::filesystem::path write_local(const std::filesystem::path& dir, const Published& p);

// Places `t` straight into the store at `root` as an installed version (no installer); its
// revision.
std::string place_version(const std::filesystem::path& root, const FakeToolchain& t);

// Runs `op` to its end on a runtime of its own.
template <class T>
T block(dovek_async::Async<T> op);
// The same on `rt`: a test whose other threads cancel tokens keeps the runtime alive until it
// has joined them, since a cancellation may still be waking the runtime's waiters.
template <class T>
T block(dovek_async::Runtime& rt, dovek_async::Async<T> op);

// A stand-in for codesign written at `path`: it notes its arguments, one a line, in `path` +
// ".args" and exits with `status`.
dovek_process::codesign::Checker fake_codesign(const std::filesystem::path& path, int status);

void write_file(const std::filesystem::path& p, const std::string& content, unsigned mode = 0600);
using dovek_testing::read_file;

template <class T>
T block(dovek_async::Runtime& rt, dovek_async::Async<T> op) {
  std::optional<T> out;
  dovek_async::block_on(rt.executor(), dovek_async::into(std::move(op), out));
  return std::move(*out);
}

template <class T>
T block(dovek_async::Async<T> op) {
  dovek_async::Runtime rt{2, 2};
  std::optional<T> out;
  dovek_async::block_on(rt.executor(), dovek_async::into(std::move(op), out));
  return std::move(*out);
}

}  // namespace dovek_toolchain::testing_fixture
