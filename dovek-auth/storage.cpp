/*
 * Reads, replaces and removes the token file as whole records and turns filesystem failures into
 * AuthError. Every call that changes the file first goes through take_lock, which prepares the
 * directory and then waits for the lock file, and keeps the returned descriptor until it returns.
 * The conditional calls read the file again under that lock, so that compare and change are one
 * step for other lock users. load takes no lock: it relies on write_file renaming a finished file
 * into place. init_file publishes the storage that active() hands out, so it has to run first.
 */
#include "dovek-auth/storage.h"

#include <fcntl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "fs/entry.h"
#include "fs/file.h"
#include "fs/lock.h"
#include "log/log.h"
#include "text/utf8.h"

namespace dovek_auth::storage {

namespace {

using dovek_fs::io::ErrorKind;
using dovek_fs::io::IoError;

// The token file is small; anything much larger is not ours.
constexpr uint64_t kMaxTokenFileBytes = 1 << 20;

[[nodiscard]] IoError from_ec(const std::error_code& ec) { return IoError::from_errno(ec.value()); }

// A bare name such as "auth.json" has an empty parent path, which create_directories would refuse;
// "." stands in for it.
std::filesystem::path parent_dir(const std::filesystem::path& p) {
  auto dir = p.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

// Creates the token file's directory and takes group and other access away from it.
[[nodiscard]] std::expected<void, AuthError> ensure_dir(const std::filesystem::path& file) {
  auto dir = parent_dir(file);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(AuthError::io(from_ec(ec)));
  auto st = std::filesystem::status(dir, ec);
  if (ec) return {};
  auto perms = st.permissions();
  // 0755 shares the bits 055 with group and others, so it is replaced by 0700. 0500 shares none
  // and stays as it is: a directory stricter than 0700 is not loosened.
  if ((perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all)) !=
      std::filesystem::perms::none) {
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
    // A directory that cannot be tightened does not stop the operation, since the token file
    // itself is created 0600.
    if (ec)
      dovek_log::warn("dovek_auth::storage", "could not tighten auth dir to 0700", {{"error", from_ec(ec).message()}});
  }
  return {};
}

// The lock lasts as long as fd_, so destroying the guard gives it up; the virtual destructor of
// the base makes that work through a RefreshLockGuard pointer.
class FileLockGuard final : public RefreshLockGuard {
 public:
  explicit FileLockGuard(dovek_fs::file::Fd fd) : fd_(std::move(fd)) {}

 private:
  dovek_fs::file::Fd fd_;
};

// The directory comes first because the lock file lies in it, beside the token file. The caller
// must keep the result in a named variable until its work is done: dropping the descriptor ends
// the lock.
[[nodiscard]] std::expected<dovek_fs::file::Fd, AuthError> take_lock(const std::filesystem::path& token_file,
                                                                     const std::filesystem::path& lock_file) {
  if (auto r = ensure_dir(token_file); !r) return std::unexpected(r.error());
  auto fd = dovek_fs::lock::lock_exclusive(lock_file);
  if (!fd) return std::unexpected(AuthError::io(fd.error()));
  return std::move(*fd);
}

// Both callers hold the "lock" file when they get here; this function takes no lock itself.
[[nodiscard]] std::expected<void, AuthError> write_file(const std::filesystem::path& path, const StoredToken& token) {
  if (auto r = ensure_dir(path); !r) return r;
  std::string bytes = token::encode(token);
  // A record that its own read would refuse is never written: every later command would fail
  // on the file until it was removed by hand. The previous file stays.
  if (bytes.size() > kMaxTokenFileBytes)
    return std::unexpected(AuthError::io(IoError::custom(
        ErrorKind::InvalidData,
        "the login is larger than the " + std::to_string(kMaxTokenFileBytes) + " bytes a token file may hold")));
  // Created 0600 before the token goes into it, then renamed over: a reader sees the old record
  // or the new one, and nobody else ever sees either.
  auto made = dovek_fs::file::make_temp_file(parent_dir(path), O_WRONLY, 0600);
  if (!made) return std::unexpected(AuthError::io(made.error()));
  // Each failure after the temporary file exists goes through here, so none leaves it behind. The
  // removal's own result is dropped in favour of the first error.
  auto fail = [&](IoError e) -> std::expected<void, AuthError> {
    (void)dovek_fs::file::remove_file(made->path);
    return std::unexpected(AuthError::io(std::move(e)));
  };
  if (auto w = dovek_fs::file::write_all(made->fd.get(), bytes); !w) return fail(w.error());
  // The bytes are synced before the rename; otherwise a crash could leave the final name on a file
  // whose content never reached the disk.
  if (auto s = dovek_fs::file::full_sync(made->fd.get()); !s) return fail(s.error());
  // The umask can take bits from a creation mode, for example 0200 turns 0600 into 0400. Setting
  // the mode afterwards is not subject to it.
  if (auto m = dovek_fs::file::set_mode(made->fd, 0600); !m) return fail(m.error());
  // A write error can surface as late as the close, so it is checked while the old file is still
  // in place.
  if (auto c = made->fd.close(); !c) return fail(c.error());
  // The temporary file was made in the target's own directory because a rename cannot cross
  // filesystems.
  if (auto moved = dovek_fs::file::rename(made->path, path); !moved) return fail(moved.error());
  return {};
}

// Removes the token file; one that is already gone counts as removed. Anything that is not a
// file (a directory) is an error and stays.
[[nodiscard]] std::expected<void, AuthError> remove_token_file(const std::filesystem::path& path) {
  auto r = dovek_fs::file::remove_file(path);
  if (!r && r.error().kind() != ErrorKind::NotFound) return std::unexpected(AuthError::io(r.error()));
  return {};
}

// Set at start-up and read by every auth access from any thread: replaced whole in one step.
std::atomic<std::shared_ptr<TokenStorage>> g_active;

}  // namespace

namespace file {

std::filesystem::path FileStorage::lock_path(std::string_view extension) const {
  std::filesystem::path p = path_;
  p.replace_extension(std::string(extension));
  return p;
}

// No file is an empty optional, not an error. Read failures and invalid UTF-8 come back as Io,
// while a decode failure keeps its own kind; delete_if_unparsable relies on that difference.
std::expected<std::optional<StoredToken>, AuthError> FileStorage::load() const {
  auto text = dovek_fs::file::read_regular_file(path_, {.max_bytes = kMaxTokenFileBytes});
  if (!text) {
    if (text.error().kind() == ErrorKind::NotFound) return std::optional<StoredToken>();
    return std::unexpected(AuthError::io(text.error()));
  }
  if (!dovek_text::is_valid_utf8(*text))
    return std::unexpected(
        AuthError::io(IoError::custom(ErrorKind::InvalidData, "stream did not contain valid UTF-8")));
  auto token = token::decode(*text);
  if (!token) return std::unexpected(token.error());
  return std::optional<StoredToken>(std::move(*token));
}

std::expected<void, AuthError> FileStorage::save(const StoredToken& token) const {
  auto lock = take_lock(path_, lock_path("lock"));
  if (!lock) return std::unexpected(lock.error());
  return write_file(path_, token);
}

std::expected<void, AuthError> FileStorage::remove() const {
  auto lock = take_lock(path_, lock_path("lock"));
  if (!lock) return std::unexpected(lock.error());
  auto r = remove_token_file(path_);
  if (!r) return std::unexpected(r.error());
  return {};
}

// False means that nothing is stored or that the stored record differs, and then nothing is
// written.
std::expected<bool, AuthError> FileStorage::save_if_unchanged(const StoredToken& expected,
                                                              const StoredToken& replacement) const {
  auto lock = take_lock(path_, lock_path("lock"));
  if (!lock) return std::unexpected(lock.error());
  // load can be called here because it takes no lock; save or remove would ask for the one already
  // held.
  auto current = load();
  if (!current) return std::unexpected(current.error());
  if (!*current || **current != expected) return false;
  if (auto w = write_file(path_, replacement); !w) return std::unexpected(w.error());
  return true;
}

std::expected<bool, AuthError> FileStorage::delete_if_unchanged(const StoredToken& expected) const {
  auto lock = take_lock(path_, lock_path("lock"));
  if (!lock) return std::unexpected(lock.error());
  auto current = load();
  if (!current) return std::unexpected(current.error());
  if (!*current || **current != expected) return false;
  auto r = remove_token_file(path_);
  if (!r) return std::unexpected(r.error());
  return true;
}

std::expected<bool, AuthError> FileStorage::delete_if_unparsable() const {
  auto lock = take_lock(path_, lock_path("lock"));
  if (!lock) return std::unexpected(lock.error());
  auto current = load();
  // Covers a missing file as well as one that parses.
  if (current) return false;
  // Only a parse failure permits the removal. A file that could not be read may still hold a good
  // login.
  if (current.error().kind() != AuthError::Kind::Json) return std::unexpected(current.error());
  auto r = remove_token_file(path_);
  if (!r) return std::unexpected(r.error());
  return true;
}

// This lock file is separate from the one the changing calls use, so the holder of the guard can
// still call save_if_unchanged without waiting for itself.
std::expected<std::unique_ptr<RefreshLockGuard>, AuthError> FileStorage::lock_refresh() const {
  auto lock = take_lock(path_, lock_path("refresh.lock"));
  if (!lock) return std::unexpected(lock.error());
  return std::unique_ptr<RefreshLockGuard>(new FileLockGuard(std::move(*lock)));
}

}  // namespace file

std::shared_ptr<TokenStorage> init_file(std::filesystem::path path) {
  auto s = std::make_shared<file::FileStorage>(std::move(path));
  g_active.store(s);
  return s;
}

// The caller gets its own shared_ptr, so a later init_file does not destroy a storage still in
// use.
std::shared_ptr<TokenStorage> active() {
  auto s = g_active.load();
  if (!s) {
    std::fputs("storage not initialized; call dovek_auth::storage::init_file(...) before auth access\n", stderr);
    std::abort();
  }
  return s;
}

}  // namespace dovek_auth::storage
