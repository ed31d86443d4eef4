#pragma once

// Which root agents exist and which are live, agreed between processes through file locks:
// "root-agents.lock" in the state root serialises every change to the set of root agents, and
// each root agent's directory holds "active.lock" (held while it runs) and "enqueue.lock" (its
// mailbox). Locks are taken in that order and released when their process ends.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fs/file.h"
#include "fs/io_error.h"

namespace dovek_session_store::root_lifecycle {

class RootLifecycleError {
 public:
  struct InvalidSessionId {
    std::string what;
  };

  RootLifecycleError(dovek_fs::io::IoError e) : v_(std::move(e)) {}  // NOLINT: I/O errors pass through
  [[nodiscard]] static RootLifecycleError invalid_session_id(std::string what) {
    return RootLifecycleError(InvalidSessionId{std::move(what)});
  }

  const dovek_fs::io::IoError* io() const { return std::get_if<dovek_fs::io::IoError>(&v_); }
  std::string message() const;

 private:
  explicit RootLifecycleError(InvalidSessionId e) : v_(std::move(e)) {}
  std::variant<dovek_fs::io::IoError, InvalidSessionId> v_;
};

// Root session ids are UUIDs in canonical lowercase hyphenated form; they name directories.
[[nodiscard]] std::expected<void, RootLifecycleError> validate_root_session_id(std::string_view id);

// "root-agents.lock" beside `root_agents_dir`, open and exclusively locked (waits for it).
[[nodiscard]] std::expected<dovek_fs::file::Fd, RootLifecycleError> lock_lifecycle(
    const std::filesystem::path& root_agents_dir);

// Opens an owner-only lock file without locking it; a missing one is created only with `create`.
[[nodiscard]] std::expected<dovek_fs::file::Fd, dovek_fs::io::IoError> open_private_lock(
    const std::filesystem::path& path, bool create);

// Exclusive lock, waiting or not: false when another handle holds it and `wait` is false.
[[nodiscard]] std::expected<bool, dovek_fs::io::IoError> lock_file(const dovek_fs::file::Fd& file, bool wait);

// An exclusive lock tried without waiting for a holder that stays: a probe holds a free lock
// for an instant, so a held lock is tried again for a short while before it counts as held.
[[nodiscard]] std::expected<bool, dovek_fs::io::IoError> try_lock_settled(const dovek_fs::file::Fd& file);

// Whether the lock is free, without ever excluding another prober: a shared lock tried and
// released at once (a live holder keeps an exclusive one).
[[nodiscard]] std::expected<bool, dovek_fs::io::IoError> probe_free(const dovek_fs::file::Fd& file);

// Releases the lock; a failure is logged as "retention: failed to unlock <label>".
void unlock_or_warn(const dovek_fs::file::Fd& file, std::string_view label);

// The three locks of a root agent that is not running, held until this value goes: nothing can
// bind, enqueue to, recover through or remove any root agent meanwhile.
class InactiveRootLock {
 public:
  InactiveRootLock(std::filesystem::path root_dir, dovek_fs::file::Fd lifecycle, dovek_fs::file::Fd active,
                   dovek_fs::file::Fd enqueue)
      : root_dir_(std::move(root_dir)),
        lifecycle_(std::move(lifecycle)),
        active_(std::move(active)),
        enqueue_(std::move(enqueue)) {}
  InactiveRootLock(InactiveRootLock&&) = default;
  InactiveRootLock& operator=(InactiveRootLock&&) = delete;
  ~InactiveRootLock();

  const std::filesystem::path& root_dir() const { return root_dir_; }

 private:
  std::filesystem::path root_dir_;
  dovek_fs::file::Fd lifecycle_, active_, enqueue_;
};

// Nothing when the root agent is live (its "active.lock" is held elsewhere).
[[nodiscard]] std::expected<std::optional<InactiveRootLock>, RootLifecycleError> lock_inactive_root(
    const std::filesystem::path& root_agents_dir, std::string_view root_session_id);

// Removes the root agent's state directory under the lock, then releases it; failures are logged.
void remove_root_state(InactiveRootLock lock);

}  // namespace dovek_session_store::root_lifecycle
