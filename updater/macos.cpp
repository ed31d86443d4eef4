/*
 * Carries out one update of the installed application: reads the release feed, downloads and
 * verifies the archive, stages the new bundle beside the installed one and exchanges the two. The
 * work runs from top to bottom in install_update, and each step returns its error at once, so the
 * installed bundle stays untouched until the exchange near the end. The staged bundle must pass
 * its signature check before its program is started to report its version. From the moment the
 * staging folder exists a guard owns it, until the exchange succeeds and the replaced bundle in it
 * is deleted instead.
 */
#include "updater/macos.h"

#include <charconv>
#include <system_error>

#include "async/race.h"
#include "async/runtime.h"
#include "fs/file.h"
#include "fs/path.h"
#include "log/log.h"
#include "process/child.h"
#include "process/pipes.h"
#include "text/charset.h"
#include "text/utf8.h"
#include "updater/archive.h"
#include "updater/macos_archive.h"
#include "updater/release.h"

namespace dovek_updater {

namespace {

using dovek_fs::io::ErrorKind;
using dovek_fs::io::IoError;

constexpr const char* kOs = "darwin";
constexpr const char* kArch = "arm64";
constexpr size_t kMaxText = 1 << 20;           // latest, manifest.txt, SHA256SUMS
constexpr size_t kMaxVersionOutput = 1 << 20;  // of each stream
constexpr const char* kNotSigned = "downloaded Velmora.app is not signed by Harlex with the expected identity";

UpdateError status_error(const dovek_http::Response& r) {
  return UpdateError::other("HTTP status " + std::to_string(r.status()) + " for url (" + r.url() + ")");
}

// The whole body of a successful GET, refused once it passes `limit` bytes.
[[nodiscard]] std::expected<std::string, UpdateError> fetch_bytes(const dovek_http::Client& client,
                                                                  const std::string& url, uint64_t limit,
                                                                  const char* what,
                                                                  std::optional<std::string>* content_type = nullptr) {
  dovek_http::Request req;
  req.url = url;
  auto resp = client.send(req);
  if (!resp) return std::unexpected(UpdateError::other(resp.error().to_string()));
  if (resp->status() < 200 || resp->status() > 299) return std::unexpected(status_error(*resp));
  if (content_type) *content_type = resp->header("content-type");
  auto too_large = [&] {
    return UpdateError::other(std::string(what) + " is larger than " + std::to_string(limit) + " bytes");
  };
  // The declared length only allows an early refusal. A value that is not wholly a number, or that
  // overflows 64 bits, is ignored here, and the count kept while reading decides.
  if (auto length = resp->header("content-length")) {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
    if (ec == std::errc() && end == length->data() + length->size() && n > limit) return std::unexpected(too_large());
  }
  std::string body;
  while (true) {
    auto chunk = resp->next_chunk();
    if (!chunk) return std::unexpected(UpdateError::other(chunk.error().to_string()));
    // An empty optional is the end of the body, as distinct from an error.
    if (!*chunk) break;
    // Tested before appending, so the body never grows past the limit; exactly `limit` bytes are
    // accepted.
    if (body.size() + (*chunk)->size() > limit) return std::unexpected(too_large());
    body += **chunk;
  }
  return body;
}

// Filled in by the coroutines through references. A read result that is still empty means that
// read did not finish, and a status of -1 stands for a wait that gave none.
struct VersionRun {
  std::string out;
  std::string err;
  std::optional<std::expected<void, IoError>> read_out, read_err;
  int status = -1;
};

dovek_async::Async<void> read_all(const dovek_fs::file::Fd& fd, std::string& out,
                                  std::optional<std::expected<void, IoError>>& result) {
  auto read = dovek_process::read_to_end(fd, out, kMaxVersionOutput);
  result = co_await std::move(read);
}

// Both streams at once, so that a child that fills one pipe while the other is read still ends.
dovek_async::Async<void> collect(std::shared_ptr<dovek_process::Child> child, VersionRun& run, bool& done) {
  auto both =
      dovek_async::all_of(read_all(child->out, run.out, run.read_out), read_all(child->err, run.err, run.read_err));
  co_await std::move(both);
  auto wait = dovek_process::wait_exit(child);
  run.status = co_await std::move(wait);
  // Set last, so that false after the race means the timer came first.
  done = true;
}

// Runs `exe --version` with an empty environment; its trimmed output, or the failure.
[[nodiscard]] std::expected<std::string, UpdateError> staged_version(const std::filesystem::path& exe) {
  dovek_process::Spec spec;
  spec.program = exe;
  spec.args = {"--version"};
  spec.env = dovek_env::Environment({}, std::nullopt);
  spec.in = dovek_process::Stream::Null;
  spec.out = dovek_process::Stream::Pipe;
  spec.err = dovek_process::Stream::Pipe;
  // With a process group of its own, the child can be killed together with what it started,
  // without the signal reaching the updater.
  spec.own_process_group = true;
  spec.on_drop = dovek_process::OnDrop::KillGroup;
  auto started = dovek_process::spawn(spec);
  if (!started) return std::unexpected(UpdateError::other(started.error().message()));
  std::shared_ptr<dovek_process::Child> child = std::move(*started);
  // Both are declared outside the runtime's block because the coroutines write to them by
  // reference; they must outlive the runtime.
  VersionRun run;
  bool done = false;
  {
    dovek_async::Runtime rt{1, 1};
    auto race = [&]() -> dovek_async::Async<void> {
      auto work = collect(child, run, done);
      auto timer = dovek_async::sleep_for(macos::VERSION_CHECK_TIMEOUT);
      auto first = dovek_async::first_of(std::move(work), std::move(timer));
      co_await std::move(first);
      // The timer won: the child is killed and then waited for, so that it has ended before the
      // function returns.
      if (!done) {
        child->kill();
        auto wait = dovek_process::wait_exit(child);
        co_await std::move(wait);
      }
    };
    dovek_async::block_on(rt.executor(), race());
  }
  // The timeout has to be looked at first: it can leave status at -1, which further down would be
  // reported as a failed wait.
  if (!done)
    return std::unexpected(UpdateError::other("staged binary --version timed out after " +
                                              std::to_string(macos::VERSION_CHECK_TIMEOUT.count()) + "s"));
  if (run.read_out && !*run.read_out) return std::unexpected(UpdateError::other(run.read_out->error().message()));
  if (run.read_err && !*run.read_err) return std::unexpected(UpdateError::other(run.read_err->error().message()));
  if (run.status == -1) return std::unexpected(UpdateError::other(IoError::from_errno(child->wait_error()).message()));
  if (!dovek_process::ExitStatus{run.status}.success())
    return std::unexpected(UpdateError::other("staged binary failed --version"));
  // Standard error was drained so that the child could not block on it, but its text plays no part
  // in the result.
  return std::string(dovek_text::trim_white_space(dovek_text::lossy_utf8(run.out)));
}

// Deletes the staging folder on every way out but the one that hands it over.
struct StagingGuard {
  // An empty path disarms the guard.
  std::filesystem::path dir;
  ~StagingGuard() {
    if (dir.empty()) return;
    // The error code overload keeps a failed deletion from throwing out of the destructor, where
    // it would end the program.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

std::expected<std::string, UpdateError> fetch_text(const dovek_http::Client& client, const std::string& url) {
  std::optional<std::string> content_type;
  // The content type is passed out as well, because the bytes can be decoded only once the charset
  // is known.
  auto bytes = fetch_bytes(client, url, kMaxText, "release feed file", &content_type);
  if (!bytes) return std::unexpected(bytes.error());
  return dovek_text::body_text(*bytes, content_type);
}

namespace macos {

std::expected<std::filesystem::path, UpdateError> enclosing_bundle(const std::filesystem::path& executable) {
  auto parts = dovek_fs::path::components(executable);
  size_t n = parts.size();
  // Matched from the end, so the bundle may lie in any folder; the length test keeps the indexes
  // in range. For /Applications/Velmora.app/Contents/MacOS/velmora, three parent steps give
  // /Applications/Velmora.app.
  if (n >= 4 && parts[n - 1] == "velmora" && parts[n - 2] == "MacOS" && parts[n - 3] == "Contents" &&
      parts[n - 4] == "Velmora.app")
    return executable.parent_path().parent_path().parent_path();
  return std::unexpected(
      UpdateError::unsupported("current executable is not inside Velmora.app: " + executable.string()));
}

std::expected<void, IoError> atomic_swap(const std::filesystem::path& staged, const std::filesystem::path& installed) {
  return dovek_fs::file::exchange(staged, installed);
}

void remove_replaced_bundle(const std::filesystem::path& staging_dir) {
  std::error_code ec;
  std::filesystem::remove_all(staging_dir, ec);
  // By now the new bundle is in place, so a leftover folder must not turn the finished update into
  // a failure.
  if (ec)
    dovek_log::warn("dovek_updater", "failed to remove replaced macOS application bundle",
                    {{"error", IoError::from_errno(ec.value()).message()}});
}

// Serves creating the staging folder, writing the bundle and the exchange, all of which need write
// access to the folder that holds the application.
UpdateError map_write_error(const IoError& error, const std::filesystem::path& dir) {
  if (error.kind() == ErrorKind::PermissionDenied)
    return UpdateError::no_permission("application bundle directory is not writable: " + dir.string());
  return UpdateError::other(error.message());
}

std::expected<UpdateOutcome, UpdateError> install_update(const UpdateRequest& request,
                                                         const std::function<void(const UpdateProgress&)>& progress,
                                                         const InstallOptions& options) {
  // An empty `progress` is allowed; calling an empty std::function would throw.
  auto report = [&](UpdateProgress p) {
    if (progress) progress(p);
  };
  report(progress::Checking{});
  dovek_http::Client client(dovek_http::ClientOptions{.timeout = RELEASE_TIMEOUT});
  auto latest_text = fetch_text(client, request.release_base + "/latest");
  if (!latest_text) return std::unexpected(latest_text.error());
  // A newline at the end of the feed file would otherwise end up in the URLs and in the version
  // text expected from the staged program.
  const std::string latest(dovek_text::trim_white_space(*latest_text));
  auto current = parse_plain_version(request.current_version);
  if (!current) return std::unexpected(current.error());
  // The text from the feed must parse as a plain version before it becomes part of a URL.
  auto offered = parse_plain_version(latest);
  if (!offered) return std::unexpected(offered.error());
  // An equal or older offer ends the run as up to date, so a feed that goes back does not
  // downgrade the application.
  if (*offered <= *current)
    return UpdateOutcome::up_to_date(request.current_version, latest,
                                     "Velmora is up to date (" + request.current_version + ")");
  report(progress::Updating{request.current_version, latest});
  const std::string base = request.release_base + "/" + latest;
  auto manifest = fetch_text(client, base + "/manifest.txt");
  if (!manifest) return std::unexpected(manifest.error());
  auto name = select_archive(*manifest, kOs, kArch);
  if (!name) return std::unexpected(name.error());
  auto sums = fetch_text(client, base + "/SHA256SUMS");
  if (!sums) return std::unexpected(sums.error());
  report(progress::Downloading{kOs, kArch});
  auto bytes = fetch_bytes(client, base + "/" + *name, options.max_download, "release archive");
  if (!bytes) return std::unexpected(bytes.error());
  report(progress::Verifying{});
  // The checksum comes before unpacking, so a damaged download is refused before the archive is
  // parsed.
  if (auto ok = verify_checksum(*name, *bytes, *sums); !ok) return std::unexpected(ok.error());
  const std::filesystem::path target = installation_target(request.executable);
  // Unpacks into memory only; a refused archive leaves nothing on the disk.
  auto bundle = macos_archive::extract_bundle(*bytes);
  if (!bundle) return std::unexpected(bundle.error());
  // The bundle holds its own copies of the contents, so the archive's memory can go before the
  // staging begins; clear alone would keep the capacity.
  bytes->clear();
  bytes->shrink_to_fit();
  report(progress::Installing{target});
  // Links are resolved first, so that the exchange acts on the real bundle folder and not on a
  // link that leads to it.
  auto canonical = dovek_fs::file::real_path(target);
  if (!canonical) return std::unexpected(UpdateError::other(canonical.error().message()));
  auto installed = enclosing_bundle(*canonical);
  if (!installed) return std::unexpected(installed.error());
  const std::filesystem::path parent = installed->parent_path();
  if (parent.empty())
    return std::unexpected(UpdateError::unsupported("application bundle has no parent: " + installed->string()));
  // Staging next to the installed bundle puts both under one parent folder, which suits an
  // exchange in one step, and shows a folder that cannot be written before any file is unpacked.
  auto staging = dovek_fs::file::make_temp_dir(parent / ".Velmora.app-update-");
  if (!staging) return std::unexpected(map_write_error(staging.error(), parent));
  // Every return from here to the exchange deletes the staging folder through this guard.
  StagingGuard guard{*staging};
  const std::filesystem::path staged = *staging / "Velmora.app";
  if (auto ok = archive::write_bundle(staged, *bundle); !ok)
    return std::unexpected(map_write_error(ok.error(), parent));
  bundle->clear();
  // Must stay ahead of staged_version, which runs the downloaded program: code that fails the
  // signature requirement is not started.
  auto checked = dovek_process::codesign::verify(
      {"--verify", "--deep", "--strict", std::string("-R=") + DESIGNATED_REQUIREMENT, staged.native()},
      options.codesign);
  if (!checked) {
    // Only a rejected signature gets the fixed message, with its diagnostics going to the log. Any
    // other refusal is passed on in its own words.
    if (checked.error().kind != dovek_process::codesign::Refusal::Kind::Rejected)
      return std::unexpected(UpdateError::other(checked.error().error.message()));
    dovek_log::warn("dovek_updater", "downloaded bundle failed its signature check",
                    {{"error", checked.error().diagnostics}});
    return std::unexpected(UpdateError::other(kNotSigned));
  }
  auto reported = staged_version(staged / "Contents/MacOS/velmora");
  if (!reported) return std::unexpected(reported.error());
  // The whole trimmed output must match, which catches an archive whose program is another version
  // than the feed named.
  const std::string expected = "velmora " + latest;
  if (*reported != expected)
    return std::unexpected(
        UpdateError::other("staged binary reports '" + *reported + "', expected '" + expected + "'"));
  // The first change to the installed application. If it fails, the guard still removes the staged
  // bundle.
  if (auto ok = atomic_swap(staged, *installed); !ok) return std::unexpected(map_write_error(ok.error(), parent));
  // The staging folder now holds the old bundle. Disarming the guard hands the deletion to
  // remove_replaced_bundle, which logs a failure where the guard would stay silent.
  guard.dir.clear();
  remove_replaced_bundle(*staging);
  // The current version recorded here is the one the run started from, not the one now installed.
  return UpdateOutcome{request.current_version, "installed " + request.current_version + " -> " + latest, latest,
                       OutcomeKind::Installed};
}

}  // namespace macos

}  // namespace dovek_updater
