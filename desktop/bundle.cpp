/*
 * Checks an engine directory against the release pinned in the program, then unpacks its module
 * archive into a fresh directory that stays locked while the result lives. Control runs from
 * prepare through engine_dir into prepare_from, which calls verify_engine before it writes
 * anything, then locks the scratch directory, sweeps it, makes and locks a session directory, and
 * unpacks. Two levels of lock coordinate callers: the one on scratch covers sweep and creation,
 * the one on a session directory marks it as in use. Failures travel back as expected values, and
 * an early return destroys the PreparedBundle together with whatever was unpacked.
 */
#include "desktop/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <random>
#include <system_error>

#include "dynlib/archive.h"
#include "formats/digest.h"
#include "formats/json_value.h"
#include "formats/record.h"
#include "fs/entry.h"
#include "fs/lock.h"
#include "fs/path.h"

namespace dovek_desktop::bundle {

// The four members are mandatory and any further one is a decoding error, so verify_engine
// compares only manifests of exactly this shape.
constexpr auto describe(dovek_formats::tag_t<Manifest>) {
  using namespace dovek_formats;
  using M = Manifest;
  return record<M>("Manifest", req("revision", &M::revision), req("version", &M::version), req("target", &M::target),
                   req("files", &M::files))
      .deny_unknown_fields();
}

}  // namespace dovek_desktop::bundle

DOVEK_DEFINE_RECORD_CODEC(dovek_desktop::bundle::Manifest);

namespace dovek_desktop::bundle {

namespace fsys = std::filesystem;
using dovek_fs::io::ErrorKind;
using dovek_fs::io::IoError;

namespace {

// The values belong to the engine release shipped with the program; whoever packages the
// engine writes the same version and bundle revision into its manifest.
constexpr std::string_view kEngineRelease = R"({
  "repository": "https://github.com/zido-code/node-repl-mcp",
  "revision": "4f0b7c2a9d3e61b58c07a1f2e9d84b6c3a5f1e20",
  "bundleRevision": "b81d2e6f0c9a47358e1d6b2c0f3a9e7d5c4b1a68",
  "version": "0.27.0",
  "nodeVersion": "24.18.0",
  "archives": {}
})";

// Also the size of the copy buffer in unpack. It bounds the memory of one pass, not the size of a
// file.
constexpr size_t kHashBuffer = 65536;
constexpr size_t kArchiveInput = 32768;

// For content that is refused; such messages come out with the prefix "Computer-use runtime: ".
// Failed operations go through io below and keep their bare text, and the tests tell the two
// apart.
std::unexpected<DesktopError> invalid(std::string message) {
  return std::unexpected(DesktopError::invalid(std::move(message)));
}
std::unexpected<DesktopError> io(IoError e) { return std::unexpected(DesktopError(std::move(e))); }

bool is_dir(const struct stat& st) { return S_ISDIR(st.st_mode); }
bool is_regular(const struct stat& st) { return S_ISREG(st.st_mode); }

// `path` opened with `flags` without waiting on what it is, kept only when it is a regular file:
// a FIFO or device put in the place of a checked file fails with `refusal` at once.
[[nodiscard]] std::expected<dovek_fs::file::Fd, DesktopError> open_regular(const fsys::path& path, int flags,
                                                                           std::string_view refusal) {
  // This value doubles as a marker: when it comes back from the open, the file was of another kind
  // and the answer is a refusal; any other error, such as a missing file, stays an I/O error.
  const auto not_regular = IoError::custom(ErrorKind::InvalidInput, std::string(refusal));
  auto fd = dovek_fs::file::open_regular_with(path, flags, not_regular);
  if (fd) return std::move(*fd);
  if (fd.error() == not_regular) return invalid(std::string(refusal));
  return io(fd.error());
}

[[nodiscard]] std::expected<std::string, DesktopError> file_digest(const fsys::path& path, std::string_view refusal) {
  // O_NOFOLLOW makes the open fail if a symbolic link took the file's place after verify_engine
  // looked at its status.
  auto fd = open_regular(path, O_RDONLY | O_NOFOLLOW, refusal);
  if (!fd) return std::unexpected(std::move(fd.error()));
  dovek_formats::Sha256 hash;
  std::string buf(kHashBuffer, '\0');
  while (true) {
    auto n = dovek_fs::file::read_some(fd->get(), buf.data(), buf.size());
    if (!n) return io(n.error());
    if (*n == 0) break;
    // Only the first *n bytes are fresh; the rest of the buffer may hold the previous chunk. With
    // full reads a file of 70,000 bytes arrives as 65,536, then 4,464, then 0, which ends the
    // loop.
    hash.update(std::string_view(buf.data(), *n));
  }
  return hash.finish_hex();
}

// Gives the prefix and six characters out of 62, about 57 billion names. Uniqueness does not rest
// on that: prepare_from draws again when the directory already exists.
std::string random_name() {
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 gen{std::random_device{}()};
  // Both bounds are inclusive, hence size() - 1: indices run from 0 to 61.
  std::uniform_int_distribution<size_t> pick(0, kChars.size() - 1);
  std::string name(kSessionPrefix);
  for (int i = 0; i < 6; ++i) name += kChars[pick(gen)];
  return name;
}

// The descriptor is used only as something to lock, for which reading rights are enough.
// O_DIRECTORY makes the open fail on anything else.
[[nodiscard]] std::expected<dovek_fs::file::Fd, IoError> open_dir(const fsys::path& dir) {
  return dovek_fs::file::open(dir, O_RDONLY | O_DIRECTORY);
}

// `dir` and every missing directory above it, each made with mode 0700; one that exists is
// accepted as it is.
[[nodiscard]] std::expected<void, IoError> make_private_dirs(const fsys::path& dir) {
  // Tries the deepest directory first and climbs only when its parent is missing. For /a/b/c with
  // only /a present, c fails with NotFound, the recursion makes b, and c is then made on the
  // second try.
  auto made = dovek_fs::file::make_dir(dir, 0700);
  if (made || made.error().kind() == ErrorKind::AlreadyExists) return {};
  // The recursion ends where there is nothing above to make: no parent, an empty one (a relative
  // single name), or a path that is its own parent.
  auto parent = dovek_fs::path::parent(dir);
  if (made.error().kind() != ErrorKind::NotFound || !parent || parent->empty() || *parent == dir)
    return std::unexpected(made.error());
  if (auto up = make_private_dirs(*parent); !up) return up;
  made = dovek_fs::file::make_dir(dir, 0700);
  // Another process may have made the directory between the two tries, which is as good as having
  // made it here.
  if (made || made.error().kind() == ErrorKind::AlreadyExists) return {};
  return std::unexpected(made.error());
}

// A directory that another process removed first is no failure of the sweep.
bool gone(const IoError& e) { return e.kind() == ErrorKind::NotFound; }

// The caller must hold the scratch lock. Otherwise a directory that prepare_from has just made but
// not yet locked would look abandoned here and be removed.
[[nodiscard]] std::expected<void, IoError> sweep(const fsys::path& scratch) {
  auto reader = dovek_fs::file::DirReader::open(scratch);
  if (!reader) return std::unexpected(reader.error());
  while (true) {
    auto entry = reader->next();
    if (!entry) return std::unexpected(entry.error());
    // A successful read without an entry marks the end of the directory.
    if (!*entry) return {};
    const std::string& name = (*entry)->name;
    if (!name.starts_with(kSessionPrefix)) continue;
    const fsys::path dir = scratch / name;
    // The status is that of the entry itself, so a link named like a session is skipped below as
    // no directory, and its target stays untouched.
    auto st = dovek_fs::file::symlink_status(dir);
    if (!st) {
      if (gone(st.error())) continue;
      return std::unexpected(st.error());
    }
    if (!is_dir(*st)) continue;
    auto fd = open_dir(dir);
    if (!fd) {
      if (gone(fd.error())) continue;
      return std::unexpected(fd.error());
    }
    // A flock ends with its last descriptor, so a crashed owner leaves its directory lockable and
    // it is collected here. Not waiting matters: a live session may hold its lock for hours. The
    // lock taken here lasts until fd goes at the end of the iteration, after the removal.
    auto locked = dovek_fs::lock::lock_fd(*fd, dovek_fs::lock::Kind::Exclusive, /*wait=*/false);
    if (!locked) return std::unexpected(locked.error());
    // Held by a live REPL, of this process or another.
    if (!*locked) continue;
    std::error_code ec;
    fsys::remove_all(dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(IoError::from_errno(ec.value()));
  }
}

// A stored path that may be unpacked: a plain relative path below node_modules.
bool admissible(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  size_t at = 0;
  bool first = true;
  // The bound is <= so that a trailing slash yields one more, empty part. "node_modules/" has 13
  // characters: the slash at 12 sets at to 13, the last part is empty and the path is refused. For
  // "node_modules/a" at ends at 15, past the size of 14, and the path passes.
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return false;
    if (first && part != "node_modules") return false;
    first = false;
    at = end + 1;
  }
  return true;
}

// Owns one libarchive read handle. `la` is declared before `a` because the initializer of `a`
// calls through it. Freeing the handle does not close the descriptor it reads from; that stays
// with the caller.
struct Reader {
  explicit Reader(const dovek_dynlib::Archive& lib) : la(lib) {}
  const dovek_dynlib::Archive& la;
  struct archive* a = la.archive_read_new();
  ~Reader() { la.archive_read_free(a); }
  // libarchive's own text wins when there is one. The error number is used only without a text and
  // within 1 to 4095, since libarchive also reports codes such as -1 that are no errno.
  IoError error() const {
    int err = la.archive_errno(a);
    const char* msg = la.archive_error_string(a);
    if (err > 0 && err < 4096 && !msg) return IoError::from_errno(err);
    return IoError::custom(ErrorKind::InvalidData, msg ? msg : "malformed module archive");
  }
};

// Writes entries as they are read, so a refusal midway leaves earlier files in `dest`; the
// caller's SessionDir clears them. Two readers walk the archive: libarchive for the content,
// TarHeaders for the raw headers. The second descriptor is opened through /proc because a
// duplicate would share the first one's offset, and without O_NOFOLLOW because that /proc entry is
// itself a link.
[[nodiscard]] std::expected<void, DesktopError> unpack(const fsys::path& archive, const fsys::path& dest) {
  const std::string refusal = "invalid REPL artifact " + archive.filename().string();
  auto file = open_regular(archive, O_RDONLY | O_NOFOLLOW, refusal);
  if (!file) return std::unexpected(std::move(file.error()));
  // The same file once more, with an offset of its own, for the look at each entry's own headers.
  auto again = open_regular("/proc/self/fd/" + std::to_string(file->get()), O_RDONLY, refusal);
  if (!again) return std::unexpected(std::move(again.error()));
  auto lib = dovek_dynlib::archive();
  if (!lib) return io(IoError::custom(ErrorKind::Other, lib.error().message));
  const dovek_dynlib::Archive& la = **lib;
  Reader r(la);
  la.archive_read_support_filter_gzip(r.a);
  la.archive_read_support_format_tar(r.a);
  if (la.archive_read_open_fd(r.a, file->get(), kArchiveInput) != ARCHIVE_OK) return io(r.error());
  // The archive is read as gzip only: a stream without a gzip header is not passed through raw.
  if (la.archive_filter_code(r.a, 0) != ARCHIVE_FILTER_GZIP)
    return io(IoError::custom(ErrorKind::InvalidInput, "invalid gzip header"));
  // libarchive reads PAX names and GNU long names as C strings, so a name with a NUL inside would
  // reach the checks below cut short at the NUL; the headers' own bytes show it whole.
  dovek_dynlib::TarHeaders headers(la);
  if (auto opened = headers.open_fd(again->get()); !opened)
    return io(IoError::custom(ErrorKind::InvalidData, opened.error().message));
  std::string buf(kHashBuffer, '\0');
  while (true) {
    struct archive_entry* entry = nullptr;
    int rc = la.archive_read_next_header(r.a, &entry);
    // The only successful way out; an archive without entries therefore unpacks to nothing and
    // succeeds.
    if (rc == ARCHIVE_EOF) return {};
    // A name that cannot be converted in the current locale is let through, because its raw bytes
    // are used below. Other results than OK, warnings included, end the unpacking.
    if (rc != ARCHIVE_OK && !dovek_dynlib::unconverted_name(la, r.a, rc)) return io(r.error());
    // The position of the header libarchive has just read keeps both readers on the same entry.
    auto declared = headers.at(la.archive_read_header_position(r.a));
    if (!declared) return io(IoError::custom(ErrorKind::InvalidData, declared.error().message));
    const char* raw = la.archive_entry_pathname(entry);
    // A missing name becomes an empty one, which admissible refuses.
    const std::string path = raw ? raw : "";
    // A contiguous or sparse file is a type of its own, though libarchive reads it as a file; so
    // is a global PAX header, a volume label or an ACL, which libarchive reads past. Only a
    // file's own PAX header and GNU long names extend the entry that follows them.
    const bool plain_file = declared->type == '0' || declared->type == '\0';
    const bool own_headers = declared->extensions.find_first_not_of("xLK") == std::string::npos;
    // The raw headers and libarchive's reading must both show a plain file. As links are refused
    // too, no earlier entry can redirect the parent directories of a later one out of `dest`.
    if (!plain_file || !own_headers || declared->path || declared->link ||
        la.archive_entry_filetype(entry) != AE_IFREG || la.archive_entry_hardlink(entry) != nullptr ||
        la.archive_entry_symlink(entry) != nullptr || !admissible(path))
      return invalid("invalid module archive entry");
    const fsys::path target = dest / path;
    if (!dovek_fs::path::starts_with_components(target, dest)) return invalid("invalid module archive entry");
    std::error_code ec;
    // Directory entries are refused above, so parents come into being only here. A parent that an
    // earlier entry made as a file ends in an error.
    fsys::create_directories(target.parent_path(), ec);
    if (ec) return io(IoError::from_errno(ec.value()));
    // A path met a second time: the earlier copy is removed, as O_EXCL below would fail on it.
    // Anything but a regular file in that place, such as a directory made for other entries, is
    // refused.
    if (auto st = dovek_fs::file::symlink_status(target); st) {
      if (!is_regular(*st)) return invalid("invalid module archive entry");
      if (auto removed = dovek_fs::file::remove_file(target); !removed) return io(removed.error());
    }
    // Drops set-user, set-group and sticky: 06711 becomes 0711.
    const unsigned mode = static_cast<unsigned>(la.archive_entry_perm(entry)) & 0777;
    auto out = dovek_fs::file::open(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!out) return io(out.error());
    while (true) {
      la_ssize_t n = la.archive_read_data(r.a, buf.data(), buf.size());
      if (n < 0) return io(r.error());
      if (n == 0) break;
      if (auto w = dovek_fs::file::write_all(out->get(), std::string_view(buf.data(), static_cast<size_t>(n))); !w)
        return io(w.error());
    }
    // The mode given to open is cut by the umask, so the final bits are set on the descriptor
    // instead. The time follows the last write, which would otherwise renew it.
    if (auto ok = dovek_fs::file::set_mode(*out, mode); !ok) return io(ok.error());
    if (auto ok = dovek_fs::file::set_modified(*out, la.archive_entry_mtime(entry), la.archive_entry_mtime_nsec(entry));
        !ok)
      return io(ok.error());
    // Closed explicitly because a destructor could not report a failure.
    if (auto c = out->close(); !c) return io(c.error());
  }
}

}  // namespace

std::string_view engine_release() { return kEngineRelease; }

SessionDir& SessionDir::operator=(SessionDir&& o) noexcept {
  if (this != &o) {
    // Takes over the directory held so far and removes it at the end of this block, once path_
    // names the new one. Without the self-assignment test an object assigned to itself would
    // delete its own directory.
    SessionDir gone(std::move(*this));
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

SessionDir::~SessionDir() {
  // An empty path means that nothing is owned, as after a move. A removal error is dropped; what
  // remains can be collected by a later sweep once its lock is free.
  if (path_.empty()) return;
  std::error_code ec;
  fsys::remove_all(path_, ec);
}

fsys::path engine_dir_for(const fsys::path& exe_dir) {
  auto parts = dovek_fs::path::components(exe_dir);
  // The size is tested first: with fewer than two parts the subtraction would wrap round and index
  // out of range.
  if (parts.size() >= 2 && parts[parts.size() - 2] == "Contents" && parts.back() == "MacOS")
    return exe_dir / ".." / "Resources" / kEngineDirName;
  return exe_dir / kEngineDirName;
}

std::expected<fsys::path, DesktopError> engine_dir() {
  auto exe = dovek_fs::file::read_link("/proc/self/exe");
  if (!exe) return io(exe.error());
  auto real = dovek_fs::file::real_path(*exe);
  if (!real) return io(real.error());
  auto parent = dovek_fs::path::parent(*real);
  if (!parent) return invalid("missing runtime directory");
  return engine_dir_for(*parent);
}

std::expected<void, DesktopError> verify_engine(const fsys::path& engine) {
  // The status is that of the entry itself, so a link to a directory is refused even if its target
  // would pass.
  auto st = dovek_fs::file::symlink_status(engine);
  if (!st) return io(st.error());
  if (!is_dir(*st)) return invalid("invalid engine directory");

  const fsys::path manifest_path = engine / "manifest.json";
  auto mst = dovek_fs::file::symlink_status(manifest_path);
  if (!mst) return io(mst.error());
  if (!is_regular(*mst)) return invalid("invalid engine manifest");
  auto followed = dovek_fs::file::status(manifest_path);
  if (!followed) return io(followed.error());
  if (static_cast<uint64_t>(followed->st_size) > kManifestLimit) return invalid("invalid engine manifest");
  auto fd = open_regular(manifest_path, O_RDONLY, "invalid engine manifest");
  if (!fd) return std::unexpected(std::move(fd.error()));
  // One byte over the limit: a manifest that grew meanwhile reads as cut off.
  auto text = dovek_fs::file::read_at_most(*fd, kManifestLimit + 1);
  if (!text) return io(text.error());
  auto manifest = dovek_formats::from_json<Manifest>(*text);
  if (!manifest) return std::unexpected(DesktopError(std::move(manifest.error())));

  auto pin = dovek_formats::json::parse(kEngineRelease);
  if (!pin) return std::unexpected(DesktopError(std::move(pin.error())));
  // The manifest's revision is held against the pin's bundleRevision, not its revision. find gives
  // null for a missing member, so the condition below tests each pointer before using it.
  const auto* version = pin->find("version");
  const auto* revision = pin->find("bundleRevision");
  if (manifest->target != kPlatformTriple || !version || !version->is_string() ||
      version->as_string() != manifest->version || !revision || !revision->is_string() ||
      revision->as_string() != manifest->revision || manifest->files.size() != kEngineArtifacts.size())
    return invalid("wrong REPL platform or release");

  // The size test above and a successful lookup of each of these distinct names together prove
  // that the manifest lists these artifacts and no other. The array's order decides which failure
  // is reported first.
  for (std::string_view name : kEngineArtifacts) {
    const fsys::path path = engine / name;
    auto ast = dovek_fs::file::symlink_status(path);
    if (!ast) return io(ast.error());
    // One execute bit is enough for node: 0755 passes, while 0644 & 0111 is 0 and is refused.
    if (!is_regular(*ast) || (name == "node" && (ast->st_mode & 0111) == 0))
      return invalid("invalid REPL artifact " + std::string(name));
    auto digest = file_digest(path, "invalid REPL artifact " + std::string(name));
    if (!digest) return std::unexpected(std::move(digest.error()));
    auto listed = manifest->files.find(std::string(name));
    // Digests are compared as text, so an upper-case one in the manifest does not match.
    if (listed == manifest->files.end() || listed->second != *digest)
      return invalid("REPL artifact digest mismatch for " + std::string(name));
  }
  return {};
}

std::expected<PreparedBundle, DesktopError> prepare(const fsys::path& root) {
  auto engine = engine_dir();
  if (!engine) return std::unexpected(std::move(engine.error()));
  return prepare_from(root, *engine);
}

std::expected<PreparedBundle, DesktopError> prepare_from(const fsys::path& root, const fsys::path& engine) {
  // Comes first so that a refused engine leaves no scratch directory behind.
  if (auto ok = verify_engine(engine); !ok) return std::unexpected(std::move(ok.error()));

  const fsys::path scratch = root / kScratchDirName;
  if (auto made = make_private_dirs(scratch); !made) return io(made.error());
  // An existing directory's mode is never repaired.
  auto st = dovek_fs::file::symlink_status(scratch);
  if (!st) return io(st.error());
  // No bit for group or others may be set: 0700 passes, 0750 leaves 0050 and is refused. A link in
  // this place is no directory and is refused as well.
  if (!is_dir(*st) || (st->st_mode & 0077) != 0)
    return io(IoError::custom(ErrorKind::Other, "expected a private REPL scratch directory"));
  auto scratch_fd = open_dir(scratch);
  if (!scratch_fd) return io(scratch_fd.error());
  // Waits for its turn: callers sharing this root sweep and create one after another.
  if (auto locked = dovek_fs::lock::lock_fd(*scratch_fd, dovek_fs::lock::Kind::Exclusive, /*wait=*/true); !locked)
    return io(locked.error());

  if (auto swept = sweep(scratch); !swept) return io(swept.error());

  PreparedBundle out;
  out.engine = engine;
  while (true) {
    const fsys::path dir = scratch / random_name();
    // Making the directory is atomic, so a name already taken shows as AlreadyExists and another
    // is drawn. The umask cuts 0777; privacy comes from the 0700 scratch directory above.
    auto made = dovek_fs::file::make_dir(dir, 0777);
    if (made) {
      // From here the directory is owned, and each error return below removes it.
      out.session = SessionDir(dir);
      break;
    }
    if (made.error().kind() != ErrorKind::AlreadyExists) return io(made.error());
  }
  auto lock = open_dir(out.session.path());
  if (!lock) return io(lock.error());
  if (auto locked = dovek_fs::lock::lock_fd(*lock, dovek_fs::lock::Kind::Exclusive, /*wait=*/true); !locked)
    return io(locked.error());
  out.lock = std::move(*lock);
  // The scratch lock covered the sweep and the creation: no sweep sees the new directory
  // before it is locked.
  scratch_fd = dovek_fs::file::Fd();

  // Runs with only the session lock held, so another caller can sweep and create meanwhile; it
  // finds this directory locked and passes over it.
  if (auto ok = unpack(engine / "modules.tar.gz", out.session.path()); !ok)
    return std::unexpected(std::move(ok.error()));
  return out;
}

}  // namespace dovek_desktop::bundle
