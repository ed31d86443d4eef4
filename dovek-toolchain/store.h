#pragma once

// The toolchain store under the state root: installed versions named by their revision, the
// selection, revision locks and verified leases. Synchronous file work that never waits for a
// lock: a contended lock is `Busy` at once.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovek-toolchain/command.h"
#include "dovek-toolchain/error.h"
#include "dovek-toolchain/manifest.h"
#include "fs/file.h"

namespace dovek_toolchain::store {

// One verified version, shared-locked for as long as it lives.
struct Lease {
  std::filesystem::path visual_cache;
  std::filesystem::path dir;
  manifest::Manifest manifest;
  std::string revision;
  dovek_fs::file::Fd lock;

  // Sets the toolchain's environment on `command` and turns kill-on-drop on.
  [[nodiscard]] std::expected<void, Error> environment(run::Command& command) const;
};

struct Status {
  std::string revision;
  std::string target;
  std::string cli_version;
  std::string node_version;
  bool development = false;
};

class Store {
 public:
  explicit Store(std::filesystem::path root) : root_(std::move(root)) {}
  const std::filesystem::path& root() const { return root_; }

  // The root with `locks` and `versions`, owner-only.
  [[nodiscard]] std::expected<void, Error> prepare_root() const;
  // `locks/<revision>`, exclusively locked until the descriptor closes.
  [[nodiscard]] std::expected<dovek_fs::file::Fd, Error> exclusive_lock(std::string_view revision) const;
  // Records `revision` in `active`.
  [[nodiscard]] std::expected<void, Error> select(std::string_view revision) const;
  [[nodiscard]] std::expected<Lease, Error> selected() const;
  [[nodiscard]] std::expected<Lease, Error> lease(std::string_view revision) const;
  // None when nothing is selected.
  [[nodiscard]] std::expected<std::optional<Status>, Error> status() const;
  // Removes versions neither selected nor leased, and abandoned staging folders; the removed
  // revisions in listing order.
  [[nodiscard]] std::expected<std::vector<std::string>, Error> prune() const;

 private:
  std::filesystem::path root_;
};

// `path` opened with `flags` without waiting on what it is (a FIFO or device put in a file's place
// never blocks), kept only when the open descriptor is a regular file: anything else is
// Invalid("expected a regular file"), a failed open `Io`. Give O_NOFOLLOW where links are refused.
[[nodiscard]] std::expected<dovek_fs::file::Fd, Error> open_regular(const std::filesystem::path& path, int flags,
                                                                    unsigned mode = 0);

// The bytes of a small regular file (not a link), refused above `limit` bytes.
[[nodiscard]] std::expected<std::string, Error> read_bounded(const std::filesystem::path& path, uint64_t limit);

// `dir` holds exactly the files of `manifest` (and `manifest.json` at its top), each of its size,
// execute bit and digest.
[[nodiscard]] std::expected<void, Error> verify_installed(const std::filesystem::path& dir,
                                                          const manifest::Manifest& manifest);

}  // namespace dovek_toolchain::store

namespace dovek_toolchain::store {

// `n` random ASCII letters and digits from the secure random source, for unique folder names.
std::string random_name_suffix(size_t n);

}  // namespace dovek_toolchain::store
