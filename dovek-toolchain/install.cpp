/*
 * Installs one toolchain revision into the store, the expected manifest digest serving as the
 * revision's name. install_from_manifest first tries the version already in place. Failing that,
 * it obtains and parses the manifest, makes a staging folder under the revision's exclusive lock,
 * and lets stage_and_swap fetch, check, unpack and probe there before swap_in renames the result
 * into place. Long cancellable work runs through off_thread, shorter store operations through
 * run_off_loop, and failures come back as Error values. The staging folder is removed on success
 * and failure alike, except after a Recovery error.
 */
#include "dovek-toolchain/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stop_token>
#include <system_error>
#include <thread>

#include "async/reply.h"
#include "async/task.h"
#include "dovek-toolchain/run.h"
#include "formats/digest.h"
#include "formats/url.h"
#include "fs/entry.h"
#include "fs/file.h"

namespace dovek_toolchain::install {

namespace fsys = std::filesystem;
using dovek_async::Async;
using dovek_fs::io::IoError;

namespace {

// Sizes the stack buffer of sha256_file; the digest does not depend on it.
constexpr uint64_t kReadBlock = 8192;

// Runs `job` on a thread of its own and resumes the caller with its result; a job that throws
// is the worker failure. The thread is joined before the caller goes on, so nothing of it
// outlives the operation (or the runtime that resumed it). The job is handed a token of its own,
// cancelled with `cancel` and when the awaiting operation is abandoned, so that it then ends
// within one unit of its work instead of holding the abandoning loop until it is done.
template <class T>
[[nodiscard]] Async<std::expected<T, Error>> off_thread(const CancelToken& cancel,
                                                        std::function<std::expected<T, Error>(CancelToken)> job) {
  // Separate from the caller's token so that abandoning this one operation can stop its job
  // without cancelling anything else that shares `cancel`. Copies of a token share one state, so
  // the job sees a cancel made through any of them.
  CancelToken stop;
  const dovek_async::Subscription linked = cancel.on_cancel([stop] { stop.cancel(); });
  // Joined on every way out, also when the awaiting operation is abandoned.
  struct Joined {
    std::thread thread;
    CancelToken stop;
    // The stop comes before the join, or the join would wait for the whole job. On the normal path
    // the thread has already been joined, so this returns at once and cancels nothing.
    ~Joined() {
      if (!thread.joinable()) return;
      stop.cancel();
      thread.join();
    }
  };
  auto [answer, answered] = dovek_async::reply_channel<std::expected<T, Error>>();
  Joined worker{.thread = std::thread([answer = std::move(answer), job = std::move(job), stop]() mutable {
                  // Declared outside the try so that the one send below covers both outcomes; a
                  // thrown std::exception replaces it with its own text.
                  std::expected<T, Error> r = std::unexpected(Error(Error::Worker{"the job failed"}));
                  try {
                    r = job(stop);
                  } catch (const std::exception& e) {
                    r = std::unexpected(Error(Error::Worker{e.what()}));
                  }
                  // Destroys what the job captured, such as its HTTP client and paths, before the
                  // answer goes out. The awaiting side joins right after it resumes, so little may
                  // be left to do on this thread by then.
                  job = nullptr;
                  answer.send(std::move(r));
                }),
                .stop = stop};
  auto receiving = answered.receive();
  auto r = co_await std::move(receiving);
  // The result is in: the thread has only its wake-up left to finish.
  worker.thread.join();
  // There are two layers of result here: an empty outer one means no answer arrived, while the
  // job's own error sits in the inner one and is passed on unchanged.
  if (!r) co_return std::unexpected(Error(Error::Worker{"the job failed"}));
  co_return std::move(*r);
}

[[nodiscard]] Error http_error(const dovek_http::Error& e) {
  // Keeps cancellation distinct from a download failure, so callers can test for Cancelled
  // whichever stage was interrupted.
  if (e.kind == dovek_http::ErrorKind::Cancelled) return Error(Error::Cancelled{});
  return Error(Error::Download{e.to_string()});
}

// Stops `stop` when the token is cancelled, for as long as it lives.
struct CancelBridge {
  std::stop_source stop;
  dovek_async::Subscription sub;
  explicit CancelBridge(const CancelToken& cancel) {
    // The callback holds a copy of the stop source, which shares its state with `stop`, so the
    // request reaches tokens already given to the client. Dropping `sub` ends the link, so the
    // bridge must outlive the transfer.
    sub = cancel.on_cancel([s = stop]() mutable { s.request_stop(); });
  }
};

[[nodiscard]] std::expected<std::string, Error> download_manifest(const dovek_http::Client& http,
                                                                  const std::string& url, const CancelToken& cancel) {
  CancelBridge bridge(cancel);
  auto resp = http.send(dovek_http::Request{"GET", url, {}, {}}, bridge.stop.get_token());
  if (!resp) return std::unexpected(http_error(resp.error()));
  if (resp->status() >= 400 && resp->status() <= 599) return std::unexpected(Error(Error::Download{"status"}));
  std::string body;
  while (true) {
    auto chunk = resp->next_chunk();
    if (!chunk) return std::unexpected(http_error(chunk.error()));
    if (!*chunk) break;
    body += **chunk;
    // Checked after each append, so a body of exactly the limit passes and an oversized one is
    // given up at most one chunk past it, however long the server goes on sending.
    if (body.size() > manifest::kManifestLimit) return std::unexpected(Error::invalid("manifest size"));
  }
  return body;
}

[[nodiscard]] std::expected<void, Error> download_archive(const dovek_http::Client& http, const std::string& url,
                                                          const fsys::path& to, uint64_t size,
                                                          const CancelToken& cancel) {
  CancelBridge bridge(cancel);
  auto resp = http.send(dovek_http::Request{"GET", url, {}, {}}, bridge.stop.get_token());
  if (!resp) return std::unexpected(http_error(resp.error()));
  if (resp->status() >= 400 && resp->status() <= 599) return std::unexpected(Error(Error::Download{"status"}));
  if (auto len = resp->header("content-length")) {
    uint64_t declared = 0;
    // Nineteen digits always fit in 64 bits, so the conversion cannot overflow. With a size of
    // 5000, a header of "4999" is refused before the file is opened. A header that is not plain
    // digits, such as "5,000", is ignored and the running total below decides.
    bool exact = !len->empty() && len->size() <= 19 &&
                 std::all_of(len->begin(), len->end(), [](char c) { return c >= '0' && c <= '9'; });
    if (exact) declared = std::stoull(*len);
    if (exact && declared != size) return std::unexpected(Error::invalid("archive length"));
  }
  auto fd = dovek_fs::file::open(to, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return std::unexpected(Error::io(fd.error()));
  uint64_t total = 0;
  while (true) {
    if (cancel.is_cancelled()) return std::unexpected(Error(Error::Cancelled{}));
    auto chunk = resp->next_chunk();
    if (!chunk) return std::unexpected(http_error(chunk.error()));
    if (!*chunk) break;
    // Counted before writing, so the file never grows past `size`: with a size of 100 and chunks
    // of 60 and 50, the total of 110 is refused with 60 bytes written. A body that ends early
    // passes here and is caught by the size test in check_archive.
    total += (*chunk)->size();
    if (total > size) return std::unexpected(Error::invalid("archive size"));
    if (auto w = dovek_fs::file::write_all(fd->get(), **chunk); !w) return std::unexpected(Error::io(w.error()));
  }
  if (auto s = dovek_fs::file::full_sync(fd->get()); !s) return std::unexpected(Error::io(s.error()));
  // Closed explicitly because a delayed write error may be reported only at this point, and the
  // destructor has no way to return it.
  if (auto c = fd->close(); !c) return std::unexpected(Error::io(c.error()));
  return {};
}

[[nodiscard]] std::expected<void, Error> copy_local_archive(const fsys::path& from, const fsys::path& to, uint64_t size,
                                                            const CancelToken& cancel) {
  // O_NOFOLLOW refuses a symbolic link as the last part of the path; folders before it may still
  // be links.
  auto in = store::open_regular(from, O_RDONLY | O_NOFOLLOW);
  if (!in) return std::unexpected(in.error());
  auto out = dovek_fs::file::open(to, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!out) return std::unexpected(Error::io(out.error()));
  int src = in->get();
  // Borrows the raw descriptor, so `in` has to stay open until copy_bounded returns.
  ByteSource source = [src](char* buf, size_t n) { return dovek_fs::file::read_some(src, buf, n); };
  if (auto c = copy_bounded(source, out->get(), size, cancel); !c) return c;
  if (auto c = out->close(); !c) return std::unexpected(Error::io(c.error()));
  return {};
}

[[nodiscard]] std::expected<bool, Error> path_exists(const fsys::path& p) {
  auto st = dovek_fs::file::symlink_status(p);
  if (st) return true;
  // Only ENOENT counts as absence. Any other error is returned, because treating an unreadable
  // version as missing would make swap_in skip setting it aside.
  if (st.error().raw_os_error() == ENOENT) return false;
  return std::unexpected(Error::io(st.error()));
}

void remove_staging(const fsys::path& dir) {
  // The error_code overload reports file system errors here instead of throwing them, which
  // matters because the StagingFolder destructor calls this.
  std::error_code ignored;
  fsys::remove_all(dir, ignored);
}

// The staging folder, removed with all in it on every way out of the install, an abandoned one
// included, unless it is cleared to keep the recovery files; a failure to remove it is ignored.
// The install removes it on the blocking pool; one given up part way removes it as its frame ends,
// where nothing can be awaited.
struct StagingFolder {
  explicit StagingFolder(fsys::path d) : dir(std::move(d)) {}
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  ~StagingFolder() {
    if (!dir.empty()) remove_staging(dir);
  }
  // The path is kept until the folder has gone, so that an install aborted before then still
  // removes it as it ends.
  [[nodiscard]] Async<void> remove() {
    if (dir.empty()) co_return;
    // The job takes its own copy of the path and so does not depend on this object while it runs.
    auto removing = dovek_async::run_off_loop([d = dir] { remove_staging(d); });
    co_await std::move(removing);
    dir.clear();
  }
  // Empty means there is nothing left to remove, either because the folder has gone or because its
  // files are being kept for recovery.
  fsys::path dir;
};

// The staging folder made under the revision's exclusive lock.
struct Staging {
  // Moved into the staged lease once the content is unpacked; until then it is released together
  // with this struct.
  dovek_fs::file::Fd lock;
  fsys::path dir;
};

[[nodiscard]] std::expected<fsys::path, Error> make_staging(const fsys::path& root, const std::string& revision) {
  // Creating the folder is itself the test for a free name, so two installs cannot both own one. A
  // taken name leads to another random suffix, while any other error ends the loop at once.
  for (int attempt = 0; attempt < 65536; ++attempt) {
    fsys::path dir = root / ("preparing-" + revision + "-" + store::random_name_suffix(6));
    auto made = dovek_fs::file::make_dir(dir);
    if (made) return dir;
    if (made.error().raw_os_error() != EEXIST) return std::unexpected(Error::io(made.error()));
  }
  return std::unexpected(Error::io(IoError::from_errno(EEXIST)));
}

// The staging folder of a new install of `revision`, the root prepared and the revision locked.
[[nodiscard]] std::expected<Staging, Error> begin_staging(const store::Store& st, const std::string& revision) {
  if (auto r = st.prepare_root(); !r) return std::unexpected(r.error());
  // Taken before the folder is made, so a busy revision is reported without leaving a staging
  // folder behind.
  auto lock = st.exclusive_lock(revision);
  if (!lock) return std::unexpected(lock.error());
  auto dir = make_staging(st.root(), revision);
  if (!dir) return std::unexpected(dir.error());
  return Staging{std::move(*lock), std::move(*dir)};
}

// The stored archive is the manifest's: its size, then its digest.
[[nodiscard]] std::expected<void, Error> check_archive(const fsys::path& archive, const manifest::Manifest& m) {
  auto on_disk = manifest::regular_file(archive);
  if (!on_disk) return std::unexpected(on_disk.error());
  // The cheap test goes first: an archive of the wrong size is refused without being read through.
  if (static_cast<uint64_t>(on_disk->st_size) != m.archive.size) return std::unexpected(Error::invalid("archive size"));
  auto sum = sha256_file(archive);
  if (!sum) return std::unexpected(sum.error());
  if (*sum != m.archive.sha256) return std::unexpected(Error::invalid("archive digest"));
  return {};
}

// Unpacks the archive into `content` and writes the manifest's bytes beside what it holds.
[[nodiscard]] std::expected<void, Error> unpack_content(const fsys::path& archive, const fsys::path& content,
                                                        const manifest::Manifest& m, const std::string& manifest_bytes,
                                                        const CancelToken& cancel) {
  if (auto made = dovek_fs::file::make_dir(content); !made) return std::unexpected(Error::io(made.error()));
  if (auto u = unpack(archive, content, m, cancel); !u) return u;
  // Written after unpacking and with O_TRUNC, so a regular file of this name from the archive ends
  // up holding the bytes the install parsed.
  auto fd = dovek_fs::file::open(content / "manifest.json", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) return std::unexpected(Error::io(fd.error()));
  if (auto w = dovek_fs::file::write_all(fd->get(), manifest_bytes); !w) return std::unexpected(Error::io(w.error()));
  if (auto c = fd->close(); !c) return std::unexpected(Error::io(c.error()));
  return {};
}

// Moves the probed `content` into the revision's place, the version there before kept in the
// staging folder until it goes, and selects the revision.
[[nodiscard]] std::expected<void, Error> swap_in(const store::Store& st, const std::string& revision,
                                                 const fsys::path& staging, const fsys::path& content) {
  // Both the staging folder and the versions folder lie under the store's root, so these moves are
  // renames within one tree and no content is copied. Between the two renames the revision has no
  // folder, which is why the exclusive lock must be held throughout.
  const fsys::path version = st.root() / "versions" / revision;
  const fsys::path previous = staging / "previous";
  auto had = path_exists(version);
  if (!had) return std::unexpected(had.error());
  if (*had) {
    if (auto moved = dovek_fs::file::rename(version, previous); !moved)
      return std::unexpected(Error::io(moved.error()));
  }
  if (auto moved = dovek_fs::file::rename(content, version); !moved) {
    // The old version is put back if the new one cannot take its place. If that fails too, its
    // only copy is in the staging folder, so Recovery carries that path and the caller must not
    // delete it. With no earlier version there is nothing to restore and the plain error is
    // returned.
    if (*had && !dovek_fs::file::rename(previous, version)) return std::unexpected(Error(Error::Recovery{staging}));
    return std::unexpected(Error::io(moved.error()));
  }
  // Selected last, so the selection is not pointed at the revision before its folder is in place.
  // If this fails the new version stays, and a later install can find it through
  // already_installed.
  return st.select(revision);
}

[[nodiscard]] Async<std::expected<std::string, Error>> already_installed(const store::Store& st,
                                                                         const std::string& revision,
                                                                         bool allow_development, CancelToken cancel,
                                                                         const InstallOptions& options, bool& replace) {
  // There are three outcomes: the revision when the installed version was probed and selected, an
  // error, or an empty string with `replace` set, which tells the caller to install afresh.
  replace = false;
  auto preparing = dovek_async::run_off_loop([&st] { return st.prepare_root(); });
  if (auto r = co_await std::move(preparing); !r) co_return std::unexpected(r.error());
  auto leasing = dovek_async::run_off_loop([&st, &revision] { return st.lease(revision); });
  auto lease = co_await std::move(leasing);
  if (!lease) {
    // Busy means the revision's lock is held elsewhere, so it is returned for the caller to retry.
    // Other lease failures mean the version cannot be used as it stands and lead to a replacement.
    if (lease.error().is<Error::Busy>()) co_return std::unexpected(lease.error());
    replace = true;
    co_return std::string();
  }
  // Tested before the probe and the selection, so a refused development version is neither run nor
  // made active.
  if (lease->manifest.development && !allow_development)
    co_return std::unexpected(Error::invalid("development bundle requires explicit opt-in"));
  auto probe = run::probe_toolchain(*lease, cancel, options.codesign);
  if (auto p = co_await std::move(probe); !p) co_return std::unexpected(p.error());
  auto selecting = dovek_async::run_off_loop([&st, &revision] { return st.select(revision); });
  if (auto s = co_await std::move(selecting); !s) co_return std::unexpected(s.error());
  co_return revision;
}

// Steps 10 to 19 inside the staging folder; the caller removes it on failure unless Recovery.
[[nodiscard]] Async<std::expected<void, Error>> stage_and_swap(const store::Store& st, const std::string& source,
                                                               bool https, const std::string& revision,
                                                               const std::string& manifest_bytes,
                                                               const manifest::Manifest& m, const fsys::path& staging,
                                                               dovek_fs::file::Fd& lock, const dovek_http::Client* http,
                                                               CancelToken cancel, const InstallOptions& options) {
  const fsys::path archive = staging / "archive.tar.gz";
  if (https) {
    auto base = dovek_formats::Url::parse(source);
    std::optional<dovek_formats::Url> joined;
    if (base) {
      // The archive name is resolved against the manifest's own URL: a manifest at
      // /rel/toolchain.json naming norv.tar.gz gives /rel/norv.tar.gz.
      auto j = dovek_formats::Url::parse(m.archive.name, &*base);
      if (j) joined = std::move(*j);
    }
    if (!joined) co_return std::unexpected(Error::invalid("archive URL"));
    const std::string url = joined->serialize();
    // `http` must not be null when `https` is true; install_from_manifest fills it on that path.
    const dovek_http::Client client = *http;
    const uint64_t size = m.archive.size;
    // The capture copies the values even where the names are references here, the manifest
    // included, so the thread works on its own data.
    auto job = off_thread<bool>(cancel, [=](CancelToken stop) -> std::expected<bool, Error> {
      if (auto d = download_archive(client, url, archive, size, stop); !d) return std::unexpected(d.error());
      if (auto c = check_archive(archive, m); !c) return std::unexpected(c.error());
      return true;
    });
    auto r = co_await std::move(job);
    if (!r) co_return std::unexpected(r.error());
  } else {
    fsys::path manifest_path(source);
    // A bare file name lies in the working directory; only a root or empty path has no folder.
    if (!manifest_path.has_relative_path()) co_return std::unexpected(Error::invalid("manifest location"));
    const fsys::path local = manifest_path.parent_path() / m.archive.name;
    const uint64_t size = m.archive.size;
    auto job = off_thread<bool>(cancel, [=](CancelToken stop) -> std::expected<bool, Error> {
      auto st_local = manifest::regular_file(local);
      if (!st_local) return std::unexpected(st_local.error());
      // Refuses a wrong source before anything is copied.
      if (static_cast<uint64_t>(st_local->st_size) != size) return std::unexpected(Error::invalid("archive size"));
      if (auto c = copy_local_archive(local, archive, size, stop); !c) return std::unexpected(c.error());
      // Hashes the copy, not the source, so the bytes checked are the ones unpacked next, even if
      // the source changed during the copy.
      if (auto c = check_archive(archive, m); !c) return std::unexpected(c.error());
      return true;
    });
    auto r = co_await std::move(job);
    if (!r) co_return std::unexpected(r.error());
  }

  const fsys::path content = staging / "content";
  {
    auto job = off_thread<bool>(cancel, [=](CancelToken stop) -> std::expected<bool, Error> {
      if (auto u = unpack_content(archive, content, m, manifest_bytes, stop); !u) return std::unexpected(u.error());
      return true;
    });
    auto r = co_await std::move(job);
    if (!r) co_return std::unexpected(r.error());
  }
  // Describes the staged content as if it were an installed version, so the probe can run it
  // before it replaces anything. Taking the lock here keeps the revision exclusive through the
  // swap.
  store::Lease staged{.visual_cache = st.root() / "visual-cache",
                      .dir = content,
                      .manifest = m,
                      .revision = revision,
                      .lock = std::move(lock)};
  auto probe = run::probe_toolchain(staged, cancel, options.codesign);
  if (auto p = co_await std::move(probe); !p) co_return std::unexpected(p.error());
  // The last point at which cancelling has an effect: swap_in takes no token, because stopping
  // between its renames would leave the revision without a folder.
  if (cancel.is_cancelled()) co_return std::unexpected(Error(Error::Cancelled{}));

  auto swapping = dovek_async::run_off_loop([&] { return swap_in(st, revision, staging, content); });
  if (auto s = co_await std::move(swapping); !s) co_return std::unexpected(s.error());
  // `staged` goes here, and its exclusive lock with it.
  co_return std::expected<void, Error>{};
}

}  // namespace

std::expected<dovek_http::Client, Error> client() {
  dovek_http::ClientOptions o;
  o.connect_timeout = std::chrono::seconds(15);
  o.timeout = std::chrono::seconds(180);
  // The address asked for is the only one contacted, so a redirect cannot lead the download away
  // from the prefix that install_from_manifest tested.
  o.follow_redirects = false;
  return dovek_http::Client(o);
}

std::expected<std::string, Error> sha256_file(const fsys::path& path) {
  auto fd = store::open_regular(path, O_RDONLY | O_NOFOLLOW);
  if (!fd) return std::unexpected(fd.error());
  dovek_formats::Sha256 h;
  char buf[kReadBlock];
  while (true) {
    auto n = dovek_fs::file::read_some(fd->get(), buf, sizeof buf);
    if (!n) return std::unexpected(Error::io(n.error()));
    // A read of zero bytes is the end of the file, so an empty file yields the digest of empty
    // input.
    if (*n == 0) break;
    h.update(std::string_view(buf, *n));
  }
  return h.finish_hex();
}

// The parameters are taken by value because the coroutine is suspended many times and its frame
// must own them; the helpers it awaits borrow references to them.
Async<std::expected<std::string, Error>> install_from_manifest(store::Store st, std::string source,
                                                               std::string expected_sha256, bool allow_development,
                                                               CancelToken cancel, InstallOptions options) {
  if (cancel.is_cancelled()) co_return std::unexpected(Error(Error::Cancelled{}));
  // Checked before any use, since the text becomes a folder name under versions and part of the
  // staging folder's name.
  if (!manifest::is_revision(expected_sha256)) co_return std::unexpected(Error::invalid("manifest digest"));
  const std::string& revision = expected_sha256;
  auto looking = dovek_async::run_off_loop([&st, &revision] { return path_exists(st.root() / "versions" / revision); });
  auto present = co_await std::move(looking);
  if (!present) co_return std::unexpected(present.error());
  if (*present) {
    bool replace = false;
    auto check = already_installed(st, revision, allow_development, cancel, options, replace);
    auto done = co_await std::move(check);
    if (!done) co_return std::unexpected(done.error());
    // With `replace` set, control falls through to a full install, and swap_in sets the unusable
    // version aside.
    if (!replace) co_return std::move(*done);
  }

  // The source is sorted three ways: one starting with the configured prefix is fetched, any other
  // containing "://" is refused, and the rest is read as a local path.
  const bool https = source.starts_with(options.url_prefix);
  std::optional<dovek_http::Client> http;
  std::string bytes;
  if (https) {
    if (options.client) http = *options.client;
    else if (auto c = client()) http = *c;
    else co_return std::unexpected(c.error());
    const dovek_http::Client c = *http;
    auto job =
        off_thread<std::string>(cancel, [c, source](CancelToken stop) { return download_manifest(c, source, stop); });
    auto r = co_await std::move(job);
    if (!r) co_return std::unexpected(r.error());
    bytes = std::move(*r);
  } else if (source.find("://") != std::string::npos) {
    co_return std::unexpected(Error::invalid("manifest source must be local or HTTPS"));
  } else {
    auto reading =
        dovek_async::run_off_loop([&source] { return store::read_bounded(source, manifest::kManifestLimit); });
    auto r = co_await std::move(reading);
    if (!r) co_return std::unexpected(r.error());
    bytes = std::move(*r);
  }
  auto m = manifest::Manifest::parse(bytes, revision);
  if (!m) co_return std::unexpected(m.error());
  // The same opt-in rule as for an installed version, applied before the lock is taken or a
  // staging folder exists.
  if (m->development && !allow_development)
    co_return std::unexpected(Error::invalid("development bundle requires explicit opt-in"));
  if (cancel.is_cancelled()) co_return std::unexpected(Error(Error::Cancelled{}));
  auto beginning = dovek_async::run_off_loop([&st, &revision] { return begin_staging(st, revision); });
  auto staging = co_await std::move(beginning);
  if (!staging) co_return std::unexpected(staging.error());
  // Declared before the staged run, so an abandoned install removes the folder after its job
  // has been joined, and before the revision's lock (if still here) is released.
  StagingFolder removed{staging->dir};
  auto staged_run = stage_and_swap(st, source, https, revision, bytes, *m, staging->dir, staging->lock,
                                   http ? &*http : nullptr, cancel, options);
  auto r = co_await std::move(staged_run);
  if (!r && r.error().is<Error::Recovery>()) {
    // Clearing the path disarms both remove() and the destructor, which would otherwise delete the
    // only copy of the previous version.
    removed.dir.clear();
    co_return std::unexpected(r.error());
  }
  // Awaited on success and failure alike, so the removal, including that of a replaced version,
  // has been attempted before the caller gets its answer.
  auto removing = removed.remove();
  co_await std::move(removing);
  if (!r) co_return std::unexpected(r.error());
  co_return revision;
}

}  // namespace dovek_toolchain::install
