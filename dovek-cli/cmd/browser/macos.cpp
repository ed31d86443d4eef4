/*
 * Carries a browser release from its manifest to a bundle at the destination, and stops at the
 * first step that fails. install_pelko drives the rest: the manifest is read and checked first,
 * because its size and digest are what the image is later measured against. The image then arrives
 * in a staging directory beside the destination, on a blocking executor raced against an
 * interrupt. Only after it passes is it mounted, copied out by stage_bundle, detached and moved.
 * Errors travel up as CliError values, and TempTree removes the staging directory on the way out.
 */
#include "dovek-cli/cmd/browser/macos.h"

#include <fcntl.h>

#include <charconv>
#include <csignal>
#include <stop_token>

#include "async/race.h"
#include "async/signals.h"
#include "async/task.h"
#include "dovek-cli/cmd/browser/download.h"
#include "formats/record.h"
#include "formats/url.h"
#include "fs/entry.h"
#include "fs/file.h"
#include "fs/path.h"
#include "http/client.h"
#include "velmora-program/standard_output.h"

namespace velmora::cmd::browser::macos {

// Each field is required, so a manifest that lacks one fails in parse_manifest with the field's
// name. A new member of Manifest needs an entry here to be read.
constexpr auto describe(dovek_formats::tag_t<Manifest>) {
  using namespace dovek_formats;
  return record<Manifest>("PelkoManifest", req("version", &Manifest::version), req("product", &Manifest::product),
                          req("os", &Manifest::os), req("arch", &Manifest::arch),
                          req("minimum_os", &Manifest::minimum_os), req("browser_version", &Manifest::browser_version),
                          req("url", &Manifest::url), req("sha256", &Manifest::sha256), req("size", &Manifest::size));
}

}  // namespace velmora::cmd::browser::macos

// Stands outside the namespaces with the type fully qualified, as does the matching declaration at
// the end of the header.
DOVEK_DEFINE_RECORD_CODEC(velmora::cmd::browser::macos::Manifest);

namespace velmora::cmd::browser {

namespace {

// The texts of the standard unsigned integer parse.
[[nodiscard]] std::expected<uint32_t, velmora_program::CliError> parse_piece(std::string_view piece) {
  // Also reached from inside a version: "14." and "14..1" both hand over an empty piece.
  if (piece.empty()) return std::unexpected(velmora_program::CliError("cannot parse integer from empty string"));
  // One plus sign is dropped, so "+14" reads as 14, while the second sign of "++14" fails the
  // digit check below.
  if (piece.starts_with('+')) piece.remove_prefix(1);
  // A sign alone is no number.
  if (piece.empty()) return std::unexpected(velmora_program::CliError("invalid digit found in string"));
  // from_chars stops at the first character it can't use and still succeeds, so without this loop
  // "14x" would pass as 14.
  for (char c : piece)
    if (c < '0' || c > '9') return std::unexpected(velmora_program::CliError("invalid digit found in string"));
  uint32_t value = 0;
  // With nothing but digits left, range is the one thing that can fail: 4294967295 fits,
  // 4294967296 does not.
  if (std::from_chars(piece.data(), piece.data() + piece.size(), value).ec == std::errc::result_out_of_range)
    return std::unexpected(velmora_program::CliError("number too large to fit in target type"));
  return value;
}

}  // namespace

// Splits at the dots and fills the array from the left. Arrays compare element by element, so the
// results order as versions do: {14, 0, 9} is less than {14, 1, 0}, though 9 is more than 0.
std::expected<std::array<uint32_t, 3>, velmora_program::CliError> parse_macos_version(std::string_view text) {
  std::array<uint32_t, 3> out{0, 0, 0};
  size_t index = 0;
  size_t at = 0;
  for (;;) {
    const size_t dot = text.find('.', at);
    auto n = parse_piece(text.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (!n) return std::unexpected(n.error());
    if (index == out.size()) return std::unexpected(velmora_program::CliError("invalid macOS version"));
    out[index++] = *n;
    if (dot == std::string_view::npos) break;
    // After a trailing dot this equals the text's length, which find and substr both accept; the
    // next round then sees an empty piece and fails.
    at = dot + 1;
  }
  return out;
}

}  // namespace velmora::cmd::browser

namespace velmora::cmd::browser::macos {

namespace {

namespace fs = std::filesystem;
using dovek_async::Async;

// Only check_release compares with this. The manifest's address and artifact_name spell the
// architecture out themselves and must change along with it.
constexpr const char* kArch = "arm64";

// An empty run is no number, which is how numeric_pieces refuses "1.2..4".
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Exactly `count` dot-separated runs of digits.
bool numeric_pieces(std::string_view s, size_t count) {
  // The pieces are counted and never converted, so a run of digits may be longer than an integer
  // could hold.
  size_t pieces = 0;
  size_t at = 0;
  for (;;) {
    const size_t dot = s.find('.', at);
    if (!all_digits(s.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at))) return false;
    ++pieces;
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return pieces == count;
}

// 64 characters are the 32 bytes of a SHA-256. Capitals are refused because download compares this
// text directly with the digest's own hex.
bool lower_hex_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string text_of(const fs::path& p) { return dovek_fs::path::path_to_text(p); }

velmora_program::CliError http_failure(const dovek_http::Error& e) { return velmora_program::CliError(e.to_string()); }

// The result is the failure, so an empty optional means success. Any status outside 200 to 299 is
// an error, redirects included.
std::optional<velmora_program::CliError> status_failure(const dovek_http::Response& r) {
  if (r.status() >= 200 && r.status() <= 299) return std::nullopt;
  return velmora_program::CliError("HTTP status " + std::to_string(r.status()) + " for url (" + r.url() + ")");
}

dovek_http::Client installation_client() {
  dovek_http::ClientOptions o;
  o.connect_timeout = std::chrono::seconds(20);
  o.read_timeout = std::chrono::seconds(60);
  // check_release ties the image to one exact address. A redirect is therefore left unfollowed and
  // ends as an error in status_failure.
  o.follow_redirects = false;
  return dovek_http::Client(std::move(o));
}

// A directory removed with everything in it when the installation returns.
struct TempTree {
  // Empty until the directory exists, and the destructor then has nothing to do.
  fs::path path;
  TempTree() = default;
  // A copy would remove the directory while the other owner still uses it.
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  ~TempTree() {
    if (path.empty()) return;
    // The overload with an error code doesn't throw a filesystem error out of the destructor; the
    // code itself is dropped.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Returns the raw text from the local file if one is given, otherwise from the network. Both ways
// accept 8192 bytes and refuse 8193.
[[nodiscard]] std::expected<std::string, velmora_program::CliError> read_manifest(const dovek_http::Client& client,
                                                                                  const std::optional<fs::path>& local,
                                                                                  const std::string& base_url) {
  const velmora_program::CliError too_big("Pelko manifest exceeds size limit");
  if (local) {
    auto fd = dovek_fs::file::open_read(*local);
    if (!fd) return std::unexpected(velmora_program::CliError("open " + text_of(*local), {fd.error().message()}));
    // The one extra byte tells a file of exactly the limit from a longer one without reading the
    // rest.
    auto bytes = dovek_fs::file::read_at_most(*fd, kManifestLimit + 1);
    if (!bytes) return std::unexpected(velmora_program::CliError("read " + text_of(*local), {bytes.error().message()}));
    if (bytes->size() > kManifestLimit) return std::unexpected(too_big);
    return std::move(*bytes);
  }
  auto response = client.send(dovek_http::Request{.url = base_url + "/macos-arm64.json"});
  if (!response) return std::unexpected(http_failure(response.error()));
  if (auto bad = status_failure(*response)) return std::unexpected(*bad);
  std::string bytes;
  for (;;) {
    auto chunk = response->next_chunk();
    if (!chunk) return std::unexpected(http_failure(chunk.error()));
    // A chunk without a value marks the end of the body.
    if (!*chunk) break;
    bytes += **chunk;
    // Checked after each chunk, so an endless body is given up early and memory holds at most the
    // limit plus one chunk.
    if (bytes.size() > kManifestLimit) return std::unexpected(too_big);
  }
  return bytes;
}

// Steps the image through the download writer from its source; the whole check at the end.
[[nodiscard]] std::expected<void, velmora_program::CliError> download(const dovek_http::Client& client,
                                                                      const Manifest& manifest,
                                                                      const std::optional<fs::path>& local,
                                                                      const fs::path& image, std::stop_token stop) {
  auto file = dovek_fs::file::open(image, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (!file) return std::unexpected(velmora_program::CliError("create " + text_of(image), {file.error().message()}));
  // The descriptor is only lent: file owns it and has to outlive the writes made through d.
  Download d{.advertised = manifest.size, .fd = file->get()};
  auto put = [&](std::string_view chunk) -> std::expected<void, velmora_program::CliError> {
    if (auto ok = write_download_chunk(d, chunk); !ok) return std::unexpected(velmora_program::CliError(ok.error()));
    return {};
  };
  // The same text as in download_watched, so the user reads one message whichever side notices the
  // interrupt.
  const velmora_program::CliError cancelled("Pelko download cancelled. Rerun setup to retry.");
  if (local) {
    // A local image is found by its name beside the manifest. The manifest's address is not used
    // here, though check_release has already compared it.
    const fs::path source = local->parent_path() / artifact_name(manifest.version);
    auto in = dovek_fs::file::open_read(source);
    if (!in) return std::unexpected(velmora_program::CliError("open " + text_of(source), {in.error().message()}));
    std::string buf(65536, '\0');
    for (;;) {
      // Tested before each read, so an interrupt waits for at most one block of 65536 bytes.
      if (stop.stop_requested()) return std::unexpected(cancelled);
      auto n = dovek_fs::file::read_some(in->get(), buf.data(), buf.size());
      if (!n) return std::unexpected(velmora_program::CliError("read " + text_of(source), {n.error().message()}));
      if (*n == 0) break;
      if (auto ok = put(std::string_view(buf).substr(0, *n)); !ok) return ok;
    }
  } else {
    auto url = dovek_formats::Url::parse(manifest.url);
    if (!url) return std::unexpected(velmora_program::CliError(url.error().message));
    // The loop below doesn't look at the token itself; the client gets it here along with the
    // request.
    auto response = client.send(dovek_http::Request{.url = url->serialize()}, stop);
    if (!response) return std::unexpected(http_failure(response.error()));
    if (auto bad = status_failure(*response)) return std::unexpected(*bad);
    for (;;) {
      auto chunk = response->next_chunk();
      if (!chunk) return std::unexpected(http_failure(chunk.error()));
      if (!*chunk) break;
      if (auto ok = put(**chunk); !ok) return ok;
    }
  }
  // Too many bytes were already refused by the writer, so a size mismatch here means the source
  // ended early. The size is compared first, and the digest is finished only when it matches.
  if (d.received != manifest.size || d.digest.finish_hex() != manifest.sha256)
    return std::unexpected(velmora_program::CliError("Pelko download failed size or SHA-256 verification"));
  return {};
}

// The download raced against the user's interrupt: an interrupt abandons it.
[[nodiscard]] Async<std::expected<void, velmora_program::CliError>> download_watched(
    const dovek_http::Client& client, const Manifest& manifest, const std::optional<fs::path>& local,
    const fs::path& image, const Installer& installer, dovek_async::Executor blocking) {
  std::stop_source stop;
  // Filled once the job ends; still empty if the interrupt comes first.
  std::optional<std::expected<void, velmora_program::CliError>> fetched;
  // The job works through references to objects in install_pelko's frame, which stays alive while
  // it awaits this. The token is taken by value.
  auto job = dovek_async::run_blocking(blocking, [&client, &manifest, &local, &image, token = stop.get_token()] {
    return download(client, manifest, local, image, token);
  });
  // The coroutine gets what it needs as parameters, which are copied into its own frame; captures
  // would stay in the lambda object. Copies of a stop_source share one state, so the request
  // reaches the job's token.
  auto watch = [](std::function<Async<void>()> interrupted, std::stop_source stop) -> Async<void> {
    auto wait = interrupted ? interrupted() : dovek_async::wait_signal(SIGINT);
    co_await std::move(wait);
    stop.request_stop();
  };
  auto race = dovek_async::first_of(dovek_async::into(std::move(job), fetched), watch(installer.interrupted, stop));
  const size_t first = co_await std::move(race);
  // Index 1 is the watcher, the second argument of first_of. An interrupt that wins counts as a
  // cancellation even if a result has arrived meanwhile.
  if (first == 1 || !fetched)
    co_return std::unexpected(velmora_program::CliError("Pelko download cancelled. Rerun setup to retry."));
  co_return std::move(*fetched);
}

// Flushed at once, so that the line is visible before a long download begins.
void print(std::FILE* out, const std::string& text) {
  velmora_program::standard_output::put(out, text);
  (void)velmora_program::standard_output::flush(out);
}

// The result follows -R on codesign's command line, where a value starting with "=" is the
// requirement itself and not the path of a file.
std::string image_requirement() {
  return velmora_program::browser_rules::signing_requirement(/*with_identifier=*/false);
}

// Steps 19 to 23 on the mounted image: the bundle is copied out and checked where it was staged.
[[nodiscard]] std::expected<void, velmora_program::CliError> stage_bundle(const Installer& installer,
                                                                          const Manifest& manifest,
                                                                          const fs::path& mount_point,
                                                                          const fs::path& staged) {
  const fs::path mounted = mount_point / "Pelko.app";
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link named Pelko.app is refused even when it
  // leads to a directory. A missing entry fails the same way.
  if (!fs::is_directory(fs::symlink_status(mounted, ec)))
    return std::unexpected(velmora_program::CliError("Pelko.app must be a directory in the disk image"));
  // Copied before the checks below, so that they judge the very files that are moved into place
  // later, not the ones on the image.
  if (auto copied = installer.run(
          velmora_program::browser_rules::Command{"/usr/bin/ditto", {mounted.native(), staged.native()}, {}});
      !copied)
    return std::unexpected(copied.error());
  const fs::path executable = staged / "Contents/MacOS/Chromium";
  auto version = installer.signature(executable);
  if (!version) return std::unexpected(version.error());
  if (*version != manifest.browser_version)
    return std::unexpected(velmora_program::CliError("Pelko app version does not match the manifest"));
  if (auto present = velmora_program::browser_rules::check_pelko_extension(executable); !present) return present;
  if (auto assessed = installer.run(velmora_program::browser_rules::Command{
          "/usr/sbin/spctl", {"--assess", "--type", "execute", staged.native()}, {}});
      !assessed)
    return std::unexpected(assessed.error());
  return {};
}

}  // namespace

std::expected<Manifest, velmora_program::CliError> parse_manifest(std::string_view bytes) {
  auto parsed = dovek_formats::from_json<Manifest>(bytes);
  if (!parsed) return std::unexpected(velmora_program::CliError(parsed.error().to_string()));
  return std::move(*parsed);
}

// The name is built the same way for the expected address, the local source and the staged image,
// so a change here moves all three.
std::string artifact_name(std::string_view version) { return "Pelko_" + std::string(version) + "_arm64-macos.dmg"; }

std::expected<void, velmora_program::CliError> check_release(const Manifest& m, std::string_view running_macos,
                                                             std::string_view base_url) {
  if (m.product != "pelko-desktop" || m.os != "macos" || m.arch != kArch)
    return std::unexpected(velmora_program::CliError("The release does not contain Apple Silicon desktop Pelko."));
  const size_t hyphen = m.version.find('-');
  if (hyphen == std::string::npos || m.version.substr(0, hyphen) != m.browser_version ||
      !numeric_pieces(std::string_view(m.version).substr(0, hyphen), 4) ||
      !numeric_pieces(std::string_view(m.version).substr(hyphen + 1), 2))
    return std::unexpected(velmora_program::CliError("invalid Pelko release version"));
  // The text must come without a line end, because each piece may hold only digits after an
  // optional plus sign.
  auto running = parse_macos_version(running_macos);
  if (!running) return std::unexpected(running.error());
  auto minimum = parse_macos_version(m.minimum_os);
  if (!minimum) return std::unexpected(minimum.error());
  // A minimum of "14" means {14, 0, 0}, so 14.0.0 itself is enough.
  if (*running < *minimum)
    return std::unexpected(velmora_program::CliError("Pelko requires macOS " + m.minimum_os + " or later."));
  // Compared as plain text: a capital letter in the host or a slash at the end is already a
  // different address.
  if (m.url != std::string(base_url) + "/" + m.version + "/" + artifact_name(m.version))
    return std::unexpected(velmora_program::CliError("unexpected Pelko artifact URL"));
  // Sizes from 1 to 2147483648 bytes pass, both ends included.
  if (!lower_hex_digest(m.sha256) || m.size < 1 || m.size > kLargestImage)
    return std::unexpected(velmora_program::CliError("invalid Pelko checksum or download size"));
  return {};
}

// The parameters are taken by value because a coroutine's frame keeps its own copies, while
// references could outlive their objects across a suspension.
Async<std::expected<fs::path, velmora_program::CliError>> install_pelko(fs::path destination,
                                                                        std::optional<fs::path> local_manifest,
                                                                        Installer installer,
                                                                        dovek_async::Executor blocking) {
  using R = std::expected<fs::path, velmora_program::CliError>;
  const dovek_http::Client client = installation_client();
  auto fetch =
      dovek_async::run_blocking(blocking, [&] { return read_manifest(client, local_manifest, installer.base_url); });
  auto bytes = co_await std::move(fetch);
  if (!bytes) co_return std::unexpected(bytes.error());
  auto manifest = parse_manifest(*bytes);
  if (!manifest) co_return std::unexpected(manifest.error());
  // Runs in place and isn't awaited, as do the other tools below; the manifest and the image are
  // fetched on the blocking executor instead.
  auto running = installer.run(velmora_program::browser_rules::Command{"/usr/bin/sw_vers", {"-productVersion"}, {}});
  if (!running) co_return std::unexpected(running.error());
  if (auto ok = check_release(*manifest, *running, installer.base_url); !ok) co_return std::unexpected(ok.error());

  auto parent = dovek_fs::path::parent(destination);
  if (!parent) co_return std::unexpected(velmora_program::CliError("Pelko installation directory"));
  // create_directories also returns false when the directory is already there, so only false
  // together with an error is a failure.
  if (std::error_code ec; !fs::create_directories(*parent, ec) && ec)
    co_return std::unexpected(velmora_program::CliError("create " + text_of(*parent), {ec.message()}));
  // Asked before the download, so an occupied destination costs no transfer.
  if (auto free = velmora_program::browser_rules::check_install_target(destination); !free)
    co_return std::unexpected(free.error());
  // Declared before the directory is made, so each return after that removes it, along with a
  // partial image. Lying beside the destination, it lets the final move stay within one parent
  // directory.
  TempTree staging;
  auto made = dovek_fs::file::make_temp_dir(*parent / ".pelko-install-");
  if (!made) co_return std::unexpected(velmora_program::CliError("create staging directory", {made.error().message()}));
  staging.path = std::move(*made);
  const fs::path image = staging.path / artifact_name(manifest->version);
  print(installer.out, "Installing Pelko " + manifest->version + " into " + text_of(destination) + "\n");

  auto fetched_op = download_watched(client, *manifest, local_manifest, image, installer, blocking);
  if (auto fetched = co_await std::move(fetched_op); !fetched) co_return std::unexpected(fetched.error());
  // The image's signature and assessment both come before attach_image, so an image that fails
  // either is never mounted.
  if (auto ok = installer.run(velmora_program::browser_rules::Command{
          "/usr/bin/codesign", {"--verify", "--strict", "-R", image_requirement(), image.native()}, {}});
      !ok)
    co_return std::unexpected(ok.error());
  if (auto ok = installer.run(velmora_program::browser_rules::Command{
          "/usr/sbin/spctl",
          {"--assess", "--type", "open", "--context", "context:primary-signature", image.native()},
          {}});
      !ok)
    co_return std::unexpected(ok.error());

  const fs::path staged = staging.path / "Pelko.app";
  {
    fs::path temp = installer.temp_dir;
    if (temp.empty()) {
      auto root = dovek_fs::file::temp_root();
      if (!root) co_return std::unexpected(velmora_program::CliError(root.error().message()));
      temp = std::move(*root);
    }
    auto mounted = velmora_program::browser_rules::attach_image(image, temp, installer.run);
    if (!mounted) co_return std::unexpected(mounted.error());
    // The result is held back and not returned at once, because the image has to be detached
    // first.
    auto checked = stage_bundle(installer, *manifest, (*mounted)->mount_point(), staged);
    mounted->reset();  // detached before anything moves into place, whatever the checks said
    if (!checked) co_return std::unexpected(checked.error());
  }
  if (auto moved = installer.run(
          velmora_program::browser_rules::Command{"/bin/mv", {"-n", staged.native(), destination.native()}, {}});
      !moved)
    co_return std::unexpected(moved.error());
  // A no-clobber move that found something at the destination leaves the bundle staged.
  if (std::error_code ec; fs::exists(fs::symlink_status(staged, ec)))
    co_return std::unexpected(
        velmora_program::CliError("Another install created " + text_of(destination) + ". Rerun setup."));
  co_return R(destination / "Contents/MacOS/Chromium");
}

}  // namespace velmora::cmd::browser::macos
