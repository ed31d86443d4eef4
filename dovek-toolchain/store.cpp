/*
 * Guards each installed version with a lock file of its own and hands it out only after comparing
 * it with its manifest. A lease takes the shared lock first and checks the tree second, so code
 * that honours the exclusive lock cannot change the version between check and use. The selection
 * is one small file, replaced atomically under `selection.lock`; readers take no lock for it.
 * Pruning holds that lock throughout and then tries the exclusive lock of each candidate, passing
 * over those it cannot get. The Store object holds just the root path, so all shared state is on
 * disk and separate processes cooperate through the same locks.
 */
#include "dovek-toolchain/store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "dynlib/crypto.h"

#include "formats/digest.h"
#include "fs/atomic.h"
#include "fs/entry.h"
#include "fs/lock.h"
#include "text/utf8.h"

namespace dovek_toolchain::store {

namespace fsys = std::filesystem;
using dovek_fs::file::Fd;
using dovek_fs::io::IoError;

namespace {

constexpr std::string_view kActive = "active";

// Takes the code's value as an errno, which is what std::filesystem reports on POSIX systems.
[[nodiscard]] Error io_of(const std::error_code& ec) { return Error::io(IoError::from_errno(ec.value())); }

// lstat: the metadata, or none when the path does not exist; other failures are Io.
[[nodiscard]] std::expected<std::optional<struct stat>, Error> stat_if_exists(const fsys::path& p) {
  auto st = dovek_fs::file::symlink_status(p);
  if (st) return *st;
  // Only ENOENT means absence. A denied search or a plain file in the middle of the path stays an
  // error, so an unreadable store is not mistaken for an empty one.
  if (st.error().raw_os_error() == ENOENT) return std::nullopt;
  return std::unexpected(Error::io(st.error()));
}

// A real directory, not a link to one.
[[nodiscard]] std::expected<void, Error> require_dir(const fsys::path& p) {
  auto st = dovek_fs::file::symlink_status(p);
  // A missing path is an Io error here, unlike in stat_if_exists, because callers need the
  // directory to be there.
  if (!st) return std::unexpected(Error::io(st.error()));
  if (!S_ISDIR(st->st_mode)) return std::unexpected(Error::invalid("directory"));
  return {};
}

// Opens the lock file, creating it if needed, and tries the lock once. The returned descriptor
// carries the lock, so the caller must keep it for as long as the protected work lasts. A lock
// held elsewhere and a failing lock call both come back as Busy.
[[nodiscard]] std::expected<Fd, Error> open_exclusive_lock(const fsys::path& p) {
  auto st = stat_if_exists(p);
  if (!st) return std::unexpected(st.error());
  // This look at the path sees a link itself, so a link is reported as not being a regular file
  // before any open is tried.
  if (*st && !S_ISREG((*st)->st_mode)) return std::unexpected(Error::invalid("expected a regular file"));
  auto fd = open_regular(p, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd) return std::unexpected(fd.error());
  if (auto locked = dovek_fs::lock::lock_fd(*fd, dovek_fs::lock::Kind::Exclusive, /*wait=*/false); !locked || !*locked)
    return std::unexpected(Error(Error::Busy{}));
  return std::move(*fd);
}

// `active` as text: none when missing; Invalid("file size") above 64 bytes.
[[nodiscard]] std::expected<std::optional<std::string>, Error> read_active(const fsys::path& root) {
  auto st = stat_if_exists(root / kActive);
  if (!st) return std::unexpected(st.error());
  if (!*st) return std::nullopt;
  // Nothing is trimmed: a 64-character revision followed by a newline makes 65 bytes and is
  // refused. Shorter text passes here and is left for lease() to judge.
  auto bytes = read_bounded(root / kActive, 64);
  if (!bytes) return std::unexpected(bytes.error());
  if (!dovek_text::is_valid_utf8(*bytes)) return std::unexpected(Error::invalid("selected revision"));
  return std::move(*bytes);
}

// Walks the disk and refuses whatever the manifest does not name; files that are named but missing
// are found by verify_installed. `prefix` is the path of `current` below the top, either empty or
// ending in a slash, so that `prefix + name` has the form of a manifest key.
[[nodiscard]] std::expected<void, Error> check_installed_tree(const fsys::path& base, const fsys::path& current,
                                                              const std::string& prefix, const manifest::Manifest& m) {
  std::error_code ec;
  fsys::directory_iterator it(current, ec);
  if (ec) return std::unexpected(io_of(ec));
  for (; it != fsys::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    const std::string rel = prefix + name;
    if (!dovek_text::is_valid_utf8(rel)) return std::unexpected(Error::invalid("inventory encoding"));
    auto st = dovek_fs::file::symlink_status(it->path());
    if (!st) return std::unexpected(Error::io(st.error()));
    if (S_ISREG(st->st_mode)) {
      // The comparison uses the whole relative path, so `manifest.json` is exempt at the top only;
      // `node/manifest.json` would need an entry.
      if (rel != "manifest.json" && !m.files.contains(rel))
        return std::unexpected(Error::invalid("unexpected installed file"));
    } else if (S_ISDIR(st->st_mode)) {
      const std::string under = rel + "/";
      // The keys are sorted, so those below a directory lie together, starting at the first key
      // not less than `under`. For `norv/empty/` without files, the key found starts differently
      // or there is none, and the directory is refused. Empty directories are therefore never
      // accepted.
      auto next = m.files.lower_bound(under);
      if (next == m.files.end() || !next->first.starts_with(under))
        return std::unexpected(Error::invalid("unexpected installed directory"));
      if (auto r = check_installed_tree(base, it->path(), under, m); !r) return r;
    } else {
      // Links, FIFOs, sockets and devices all end here, whatever a link points to.
      return std::unexpected(Error::invalid("unexpected installed file"));
    }
  }
  // A failed increment also turns the iterator into the end iterator. Without this check a listing
  // that broke off would pass for a complete one.
  if (ec) return std::unexpected(io_of(ec));
  return {};
}

// Hashes from the descriptor's current position to its end in pieces, so a large file needs no
// more memory than the buffer. A short read is normal; only a read of zero bytes ends the loop.
[[nodiscard]] std::expected<std::string, Error> sha256_of_fd(int fd) {
  dovek_formats::Sha256 h;
  char buf[8192];
  while (true) {
    auto n = dovek_fs::file::read_some(fd, buf, sizeof buf);
    if (!n) return std::unexpected(Error::io(n.error()));
    if (*n == 0) break;
    h.update(std::string_view(buf, *n));
  }
  return h.finish_hex();
}

// Links inside the tree are removed, not followed, and a path that is already gone is no error.
// After a failure part of the tree may remain.
[[nodiscard]] std::expected<void, Error> remove_tree(const fsys::path& p) {
  std::error_code ec;
  fsys::remove_all(p, ec);
  if (ec) return std::unexpected(io_of(ec));
  return {};
}

}  // namespace

std::string random_name_suffix(size_t n) {
  static constexpr std::string_view kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < n) {
    unsigned char b[16];
    // No secure random bytes means OpenSSL itself is broken: nothing a caller can do.
    if (dovek_dynlib::crypto().RAND_bytes(b, sizeof b) != 1)
      throw std::runtime_error("secure random bytes unavailable");
    for (unsigned char c : b)
      if (c < 248 && out.size() < n) out.push_back(kAlnum[c % kAlnum.size()]);
  }
  return out;
}

std::expected<Fd, Error> open_regular(const fsys::path& path, int flags, unsigned mode) {
  const auto not_regular = IoError::custom(dovek_fs::io::ErrorKind::InvalidInput, "expected a regular file");
  auto fd = dovek_fs::file::open_regular_with(path, flags, not_regular, mode);
  if (fd) return std::move(*fd);
  // Comparing with the very error handed to the helper separates a wrong kind of file from a
  // failed open, which keeps its own cause.
  if (fd.error() == not_regular) return std::unexpected(Error::invalid("expected a regular file"));
  return std::unexpected(Error::io(fd.error()));
}

std::expected<std::string, Error> read_bounded(const fsys::path& path, uint64_t limit) {
  auto st = dovek_fs::file::symlink_status(path);
  if (!st) return std::unexpected(Error::io(st.error()));
  if (!S_ISREG(st->st_mode)) return std::unexpected(Error::invalid("expected a regular file"));
  if (static_cast<uint64_t>(st->st_size) > limit) return std::unexpected(Error::invalid("file size"));
  auto fd = open_regular(path, O_RDONLY | O_NOFOLLOW);
  if (!fd) return std::unexpected(fd.error());
  // Asking for one byte beyond the limit reveals a file that grew after the size check: with a
  // limit of 64, a result of 65 bytes is refused below.
  auto bytes = dovek_fs::file::read_at_most(*fd, limit + 1);
  if (!bytes) return std::unexpected(Error::io(bytes.error()));
  if (bytes->size() > limit) return std::unexpected(Error::invalid("file size"));
  return std::move(*bytes);
}

// Works in two directions: the tree walk rules out extra entries, then the loop proves that each
// manifest entry is present and right. Size and mode come before the digest, so a plain mismatch
// is found without reading the file.
std::expected<void, Error> verify_installed(const fsys::path& dir, const manifest::Manifest& m) {
  if (auto r = check_installed_tree(dir, dir, "", m); !r) return r;
  for (const auto& [rel, entry] : m.files) {
    fsys::path at = dir;
    // Checks each parent on the way down. For `node/bin/node` these are `node` and `node/bin`; the
    // last part is left to the regular-file check.
    for (size_t start = 0, slash; (slash = rel.find('/', start)) != std::string::npos; start = slash + 1) {
      at /= rel.substr(start, slash - start);
      if (auto r = require_dir(at); !r) return r;
    }
    const fsys::path file = dir / rel;
    auto st = manifest::regular_file(file);
    if (!st) return std::unexpected(st.error());
    if (static_cast<uint64_t>(st->st_size) != entry.size) return std::unexpected(Error::invalid("installed file size"));
    // Any one of the three execute bits counts, so 0700 and 0755 are both executable and 0600 is
    // not.
    if (((st->st_mode & 0111) != 0) != entry.executable)
      return std::unexpected(Error::invalid("executable permission"));
    auto fd = open_regular(file, O_RDONLY | O_NOFOLLOW);
    if (!fd) return std::unexpected(fd.error());
    auto sum = sha256_of_fd(fd->get());
    if (!sum) return std::unexpected(sum.error());
    if (*sum != entry.sha256) return std::unexpected(Error::invalid("installed file digest"));
  }
  return {};
}

std::expected<void, Error> Lease::environment(run::Command& command) const {
  const std::string d = dir.native();
  const std::string entries[] = {
      d + "/node/bin", d + "/norv/compiler/node_modules/esbuild/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"};
  std::string path;
  for (const auto& e : entries) {
    // PATH has no way to escape a colon: a directory `/a:b` would be read as `/a` and
    // `b/node/bin`. The check runs before `command` is touched, so a failure leaves it unchanged.
    if (e.find(':') != std::string::npos) return std::unexpected(Error::invalid("dependency path"));
    if (!path.empty()) path += ':';
    path += e;
  }
  command.env["PATH"] = path;
  command.env["NORV_APP_DOVEK_TOOLCHAIN"] = d + "/norv/compiler";
  command.env["NORV_NO_UPDATE_CHECK"] = "1";
  command.env["NORV_MANAGED_TOOLCHAIN"] = "1";
  command.env["NORV_VISUAL_CACHE"] = visual_cache.native();
  command.env["NORV_TOOLCHAIN_REVISION"] = revision;
  for (const char* name :
       {"NODE_OPTIONS", "NODE_PATH", "ESBUILD_BINARY_PATH", "NPM_CONFIG_PREFIX", "npm_config_prefix"})
    command.env[name] = std::nullopt;
  command.kill_on_drop = true;
  return {};
}

std::expected<void, Error> Store::prepare_root() const {
  // A root given as a single relative name has no parent to create. Parents get default
  // permissions, while the loop below makes the root first and then its two folders private.
  if (root_.has_parent_path()) {
    std::error_code ec;
    fsys::create_directories(root_.parent_path(), ec);
    if (ec) return std::unexpected(io_of(ec));
  }
  for (const fsys::path& p : {root_, root_ / "locks", root_ / "versions"}) {
    if (auto r = dovek_fs::atomic::ensure_private_dir(p); !r) return std::unexpected(Error::io(r.error()));
  }
  return {};
}

// The revision is used as a file name just as given; prune passes only names that is_revision has
// accepted. The lock file is created on demand, but the `locks` folder must exist.
std::expected<Fd, Error> Store::exclusive_lock(std::string_view revision) const {
  return open_exclusive_lock(root_ / "locks" / revision);
}

// The lock lasts until the write is done, so a select during another select or a prune gets Busy.
// Whether the revision can be used is settled later, when it is leased.
std::expected<void, Error> Store::select(std::string_view revision) const {
  auto lock = open_exclusive_lock(root_ / "selection.lock");
  if (!lock) return std::unexpected(lock.error());
  if (auto w = dovek_fs::atomic::atomic_write_private_detailed(root_ / kActive, revision); !w)
    return std::unexpected(Error::io(w.error().error));
  return {};
}

std::expected<Lease, Error> Store::lease(std::string_view revision) const {
  // This must come first, since the text becomes part of the paths below.
  if (!manifest::is_revision(revision)) return std::unexpected(Error::invalid("selected revision"));
  for (const fsys::path& p : {root_, root_ / "locks", root_ / "versions"})
    if (auto r = require_dir(p); !r) return std::unexpected(r.error());
  const fsys::path lock_path = root_ / "locks" / revision;
  if (auto st = manifest::regular_file(lock_path); !st) return std::unexpected(st.error());
  // There is no O_CREAT here: leasing creates nothing, and a version without its lock file is
  // refused.
  auto lock = open_regular(lock_path, O_RDONLY | O_NOFOLLOW);
  if (!lock) return std::unexpected(lock.error());
  // Shared locks coexist, so many leases of one version can live together; an exclusive holder
  // makes this Busy.
  if (auto locked = dovek_fs::lock::lock_fd(*lock, dovek_fs::lock::Kind::Shared, /*wait=*/false); !locked || !*locked)
    return std::unexpected(Error(Error::Busy{}));
  const fsys::path dir = root_ / "versions" / revision;
  if (auto r = require_dir(dir); !r) return std::unexpected(r.error());
  auto bytes = read_bounded(dir / "manifest.json", manifest::kManifestLimit);
  if (!bytes) return std::unexpected(bytes.error());
  auto m = manifest::Manifest::parse(*bytes, revision);
  if (!m) return std::unexpected(m.error());
  if (auto r = verify_installed(dir, *m); !r) return std::unexpected(r.error());
  // Moving the descriptor into the lease keeps the lock after return. On each earlier error return
  // it is closed and the lock released.
  return Lease{.visual_cache = root_ / "visual-cache",
               .dir = dir,
               .manifest = std::move(*m),
               .revision = std::string(revision),
               .lock = std::move(*lock)};
}

std::expected<Lease, Error> Store::selected() const {
  auto root = stat_if_exists(root_);
  if (!root) return std::unexpected(root.error());
  if (!*root) return std::unexpected(Error(Error::Absent{}));
  if (!S_ISDIR((*root)->st_mode)) return std::unexpected(Error::invalid("directory"));
  auto active = read_active(root_);
  if (!active) return std::unexpected(active.error());
  if (!*active) return std::unexpected(Error(Error::Absent{}));
  // A selected version that has since vanished yields the error of lease(), not Absent.
  return lease(**active);
}

std::expected<std::optional<Status>, Error> Store::status() const {
  // Asking for the status takes a full lease, so every file is hashed, and the shared lock is held
  // until this function returns.
  auto l = selected();
  if (!l) {
    if (l.error().is<Error::Absent>()) return std::nullopt;
    return std::unexpected(l.error());
  }
  const auto& m = l->manifest;
  return Status{.revision = l->revision,
                .target = m.target,
                .cli_version = m.norv.cli_version,
                .node_version = m.node_version,
                .development = m.development};
}

std::expected<std::vector<std::string>, Error> Store::prune() const {
  auto root = stat_if_exists(root_);
  if (!root) return std::unexpected(root.error());
  // Returning before prepare_root means that pruning a store that does not exist does not create
  // one.
  if (!*root) return std::vector<std::string>{};
  if (auto r = prepare_root(); !r) return std::unexpected(r.error());
  // Held to the end, so no select can choose a version while it is being removed.
  auto selection = open_exclusive_lock(root_ / "selection.lock");
  if (!selection) return std::unexpected(selection.error());
  auto active = read_active(root_);
  if (!active) return std::unexpected(active.error());
  std::string protected_revision = (*active && (*active)->size() == 64) ? **active : std::string();

  std::vector<std::string> removed;
  std::error_code ec;
  fsys::directory_iterator it(root_ / "versions", ec);
  if (ec) return std::unexpected(io_of(ec));
  for (; it != fsys::directory_iterator(); it.increment(ec)) {
    std::string name = dovek_text::lossy_utf8(it->path().filename().native());
    if (!manifest::is_revision(name) || name == protected_revision) continue;
    auto lock = exclusive_lock(name);
    // Any failure to lock leaves the version alone, above all a live lease. A lock that is gained
    // lasts to the end of this round and so covers the removal.
    if (!lock) continue;
    if (auto r = require_dir(it->path()); !r) return std::unexpected(r.error());
    if (auto r = remove_tree(it->path()); !r) return std::unexpected(r.error());
    // Added only after the removal succeeded. If a later step fails, the error replaces the list,
    // but the earlier removals stand.
    removed.push_back(std::move(name));
  }
  if (ec) return std::unexpected(io_of(ec));

  fsys::directory_iterator staging(root_, ec);
  if (ec) return std::unexpected(io_of(ec));
  for (; staging != fsys::directory_iterator(); staging.increment(ec)) {
    std::string name = dovek_text::lossy_utf8(staging->path().filename().native());
    constexpr std::string_view kPrefix = "preparing-";
    // The expected form is the 10-character prefix, 64 characters of revision, a dash and a
    // suffix. The length test, at least 75, must come before index 74 is read.
    if (!name.starts_with(kPrefix) || name.size() < kPrefix.size() + 65 || name[kPrefix.size() + 64] != '-') continue;
    std::string revision = name.substr(kPrefix.size(), 64);
    if (!manifest::is_revision(revision)) continue;
    // A staging folder shares the lock of its revision, so one whose revision is locked is kept.
    // Removed staging folders are not reported to the caller.
    auto lock = exclusive_lock(revision);
    if (!lock) continue;
    if (auto r = require_dir(staging->path()); !r) return std::unexpected(r.error());
    if (auto r = remove_tree(staging->path()); !r) return std::unexpected(r.error());
  }
  if (ec) return std::unexpected(io_of(ec));
  return removed;
}

}  // namespace dovek_toolchain::store
