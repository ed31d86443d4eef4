#pragma once

// The handle to the NORV toolchain pinned next to the program's executable: it installs and
// leases that exact version once, and writes the launcher script through which shell commands
// and the canvas reach it. Shared by reference counting.

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "async/fwd.h"
#include "dovek-toolchain/error.h"
#include "execution-contracts/cancel.h"

namespace dovek_async {
class Waiters;
}

namespace dovek_toolchain::store {
struct Lease;
}

namespace dovek_toolchain::host {

class Host {
 public:
  Host(std::filesystem::path exe, std::filesystem::path store);
  ~Host();  // removes the launcher folder
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const std::filesystem::path& exe() const { return exe_; }
  const std::filesystem::path& store() const { return store_; }

  // The `norv` launcher script, written on the first successful call into a private folder of
  // the state root.
  [[nodiscard]] std::expected<std::filesystem::path, Error> launcher() const;
  // The same for a caller on a loop: a launcher not yet written is written on the blocking pool.
  [[nodiscard]] dovek_async::Async<std::expected<std::filesystem::path, Error>> write_launcher() const;
  // The pinned toolchain, installed when missing, leased once for the host's life.
  [[nodiscard]] dovek_async::Async<std::expected<std::shared_ptr<const store::Lease>, Error>> lease_bundled_toolchain(
      dovek_execution_contracts::cancel::CancelToken cancel) const;

 private:
  [[nodiscard]] dovek_async::Async<std::expected<std::shared_ptr<const store::Lease>, Error>> initialise(
      dovek_execution_contracts::cancel::CancelToken cancel) const;

  std::filesystem::path exe_;
  std::filesystem::path store_;
  mutable std::mutex launcher_mu_;
  mutable std::optional<std::filesystem::path> launcher_dir_;  // under launcher_mu_
  mutable int launcher_slot_ = -1;                             // under launcher_mu_: see remove_launchers_now
  mutable std::atomic<bool> launcher_written_{false};          // launcher_dir_ is set
  // The lease once made, published before the permit is given back; the one permit to make it.
  mutable std::atomic<std::shared_ptr<const store::Lease>> lease_;
  mutable std::atomic<bool> initialising_{false};
  std::shared_ptr<dovek_async::Waiters> cell_waiters_;
};

// For a program a signal is about to end: removes the launcher folder of every live host, as no
// destructor will run. Async-signal-safe.
void remove_launchers_now();

}  // namespace dovek_toolchain::host
