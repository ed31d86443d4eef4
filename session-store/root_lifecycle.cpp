/*
 * Finds out through file locks whether a root agent is running, and takes hold of one that is not.
 * lock_inactive_root validates the id, waits for the lifecycle lock, tries active.lock for a short
 * while and then waits for enqueue.lock; the three descriptors move into an InactiveRootLock,
 * whose destructor gives them up. remove_root_state consumes such a value, so deletion happens
 * only under all three locks. Errors travel as values, except where cleanup can only log them.
 */
#include "session-store/root_lifecycle.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "formats/uuid.h"
#include "fs/atomic.h"
#include "fs/lock.h"
#include "fs/path.h"
#include "log/log.h"

namespace dovek_session_store::root_lifecycle {

namespace {

using dovek_fs::file::Fd;
using dovek_fs::io::ErrorKind;
using dovek_fs::io::IoError;

constexpr std::string_view kTarget = "dovek_session_store::root_lifecycle";
// Gives 21 tries with 20 pauses of 5 ms between them, so a lock counts as held only after at least
// 100 ms.
constexpr int kSettleAttempts = 20;
constexpr std::chrono::milliseconds kSettlePause{5};

// Makes `path` an owner-only lock file and opens it, locked exclusively.
[[nodiscard]] std::expected<Fd, IoError> open_locked(const std::filesystem::path& path) {
  if (auto ok = dovek_fs::atomic::ensure_private_file(path); !ok) return std::unexpected(ok.error());
  auto fd = open_private_lock(path, /*create=*/true);
  if (!fd) return std::unexpected(fd.error());
  auto locked = lock_file(*fd, /*wait=*/true);
  // Only the error matters here: a false result means "held elsewhere", which arises only when not
  // waiting.
  if (!locked) return std::unexpected(locked.error());
  return std::move(*fd);
}

}  // namespace

std::string RootLifecycleError::message() const {
  if (const auto* e = io()) return e->message();
  return "invalid root-agent presence: " + std::get<InvalidSessionId>(v_).what;
}

std::expected<void, RootLifecycleError> validate_root_session_id(std::string_view id) {
  // Runs first because the id becomes a directory name: "../etc" is refused for its characters
  // before it is parsed.
  if (auto ok = dovek_fs::path::validate_path_component(id, "root_session_id"); !ok) {
    return std::unexpected(RootLifecycleError(ok.error()));
  }
  // Only the hyphenated and the plain 32-digit forms get past the component check.
  auto uuid = dovek_formats::Uuid::parse(id);
  if (!uuid) return std::unexpected(RootLifecycleError::invalid_session_id("root session id must be a UUID"));
  // Parsing also accepts uppercase and unhyphenated ids, so the text is compared with its
  // canonical form. Without this, one UUID could name several directories, each with its own
  // locks.
  if (uuid->to_string() != id) {
    return std::unexpected(
        RootLifecycleError::invalid_session_id("root session id must use canonical lowercase UUID form"));
  }
  return {};
}

std::expected<Fd, IoError> open_private_lock(const std::filesystem::path& path, bool create) {
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link. The mode counts
  // only when this call creates the file, so an existing one still needs the check that follows.
  auto fd = dovek_fs::file::open(path, O_RDWR | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
  if (!fd) return std::unexpected(fd.error());
  if (auto ok = dovek_fs::atomic::ensure_private_file(path); !ok) return std::unexpected(ok.error());
  return std::move(*fd);
}

std::expected<bool, IoError> lock_file(const Fd& file, bool wait) {
  return dovek_fs::lock::lock_fd(file, dovek_fs::lock::Kind::Exclusive, wait);
}

std::expected<bool, IoError> try_lock_settled(const Fd& file) {
  for (int attempt = 0;; ++attempt) {
    auto locked = lock_file(file, /*wait=*/false);
    // An error is returned at once, as is success; the error test must come first because
    // `*locked` has no value then. The last try returns its false as an ordinary answer.
    if (!locked || *locked || attempt == kSettleAttempts) return locked;
    std::this_thread::sleep_for(kSettlePause);
  }
}

std::expected<bool, IoError> probe_free(const Fd& file) {
  // Even this brief shared hold makes another process's exclusive try fail, which is why
  // try_lock_settled repeats its attempts.
  auto locked = dovek_fs::lock::lock_fd(file, dovek_fs::lock::Kind::Shared, /*wait=*/false);
  if (!locked || !*locked) return locked;
  if (auto unlocked = dovek_fs::lock::unlock_fd(file); !unlocked) return std::unexpected(unlocked.error());
  return true;
}

void unlock_or_warn(const Fd& file, std::string_view label) {
  // Lets the destructor pass descriptors that hold nothing without causing a warning.
  if (!file) return;
  if (auto unlocked = dovek_fs::lock::unlock_fd(file); !unlocked) {
    dovek_log::warn(kTarget, "retention: failed to unlock " + std::string(label),
                    {{"error", unlocked.error().message()}});
  }
}

std::expected<Fd, RootLifecycleError> lock_lifecycle(const std::filesystem::path& root_agents_dir) {
  auto state_root = dovek_fs::path::parent(root_agents_dir);
  if (!state_root || state_root->empty()) {
    return std::unexpected(RootLifecycleError(IoError::custom(ErrorKind::InvalidInput, "root agents has no parent")));
  }
  if (auto ok = dovek_fs::atomic::ensure_private_dir(*state_root); !ok) {
    return std::unexpected(RootLifecycleError(ok.error()));
  }
  // Lies beside the root-agents directory and not inside a session's directory, so removing a
  // session never removes this lock file.
  auto fd = open_locked(*state_root / "root-agents.lock");
  if (!fd) return std::unexpected(RootLifecycleError(fd.error()));
  return std::move(*fd);
}

InactiveRootLock::~InactiveRootLock() {
  // Unlocks explicitly before closing so that a failure can be logged, in the reverse of the order
  // taken. A failed unlock does not stop the others, and the assignments afterwards still drop
  // every descriptor.
  unlock_or_warn(enqueue_, "root-agent mailbox");
  unlock_or_warn(active_, "inactive root-agent session");
  unlock_or_warn(lifecycle_, "root-agent lifecycle");
  lifecycle_ = Fd();
  active_ = Fd();
  enqueue_ = Fd();
}

std::expected<std::optional<InactiveRootLock>, RootLifecycleError> lock_inactive_root(
    const std::filesystem::path& root_agents_dir, std::string_view root_session_id) {
  if (auto ok = validate_root_session_id(root_session_id); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = dovek_fs::atomic::ensure_private_dir(root_agents_dir); !ok) {
    return std::unexpected(RootLifecycleError(ok.error()));
  }
  auto lifecycle = lock_lifecycle(root_agents_dir);
  if (!lifecycle) return std::unexpected(std::move(lifecycle.error()));
  std::filesystem::path root_dir = root_agents_dir / std::string(root_session_id);
  // Creates the directory if needed, so an id never seen before yields a lock on a new root and
  // not an error.
  if (auto ok = dovek_fs::atomic::ensure_private_dir(root_dir); !ok) {
    return std::unexpected(RootLifecycleError(ok.error()));
  }
  std::filesystem::path active_path = root_dir / "active.lock";
  if (auto ok = dovek_fs::atomic::ensure_private_file(active_path); !ok) {
    return std::unexpected(RootLifecycleError(ok.error()));
  }
  auto active = open_private_lock(active_path, /*create=*/true);
  if (!active) return std::unexpected(RootLifecycleError(active.error()));
  auto free = try_lock_settled(*active);
  if (!free) return std::unexpected(RootLifecycleError(free.error()));
  // A live agent is an answer, not a failure. Returning here drops the local descriptors, and with
  // them the lifecycle lock.
  if (!*free) return std::nullopt;
  // Waits while holding the other two locks, so code that holds enqueue.lock must never wait for
  // either of them, or both sides would block.
  auto enqueue = open_locked(root_dir / "enqueue.lock");
  if (!enqueue) return std::unexpected(RootLifecycleError(enqueue.error()));
  return std::optional<InactiveRootLock>(std::in_place, std::move(root_dir), std::move(*lifecycle), std::move(*active),
                                         std::move(*enqueue));
}

// Taking the lock by value keeps it held until the removal is over. The lock files inside the
// directory are deleted while still open; the lifecycle lock lies outside it and keeps other
// takers out throughout.
void remove_root_state(InactiveRootLock lock) {
  std::error_code ec;
  std::filesystem::remove_all(lock.root_dir(), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    dovek_log::warn(kTarget, "retention: failed to remove root-agent state",
                    {{"path", dovek_fs::path::path_to_text(lock.root_dir())},
                     {"error", IoError::from_errno(ec.value()).message()}});
  }
}

}  // namespace dovek_session_store::root_lifecycle
