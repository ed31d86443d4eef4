/*
 * Tells caches inside this process, and other processes sharing the state directory, that the
 * plugin integrations have changed, and also holds the plugin error texts and the endpoint check.
 * A change raises an in-process counter and writes a fresh random mark to a file; a process that
 * follows the file raises its own counter when the mark differs from the last one it saw.
 * share_integration_changes has to name the file first, and until then only the counter works.
 */
#include "dovek-runtime/plugins/plugins.h"

#include <memory>
#include <optional>

#include "async/published.h"
#include "formats/url.h"
#include "formats/uuid.h"
#include "fs/atomic.h"
#include "fs/file.h"
#include "http/grpc_status.h"
#include "log/log.h"

namespace dovek_runtime::plugins {

std::atomic<uint64_t> INTEGRATIONS_EPOCH{0};

namespace {

// The mark's file, named once at start-up, and the mark last written or read here. Each is
// replaced whole; readers on any thread take a snapshot.
struct SharedChanges {
  // Null until share_integration_changes runs, which the other functions take as "not shared".
  // `seen` starts as an empty string instead, so it can be dereferenced at any time.
  dovek_async::Published<std::filesystem::path> file;
  dovek_async::Published<std::string> seen{std::make_shared<const std::string>()};
};

SharedChanges& shared_changes() {
  static SharedChanges changes;
  return changes;
}

// Any failed read gives an empty mark, the same as the starting value, so a file that does not
// exist yet is no change. The 64 bytes leave room for the 36 characters of a UUID.
std::string read_mark(const std::filesystem::path& file) {
  auto read = dovek_fs::file::read_regular_file(file, {.max_bytes = 64, .follow_links = false});
  return read ? std::move(*read) : std::string();
}

}  // namespace

void share_integration_changes(std::filesystem::path state_root) {
  auto& changes = shared_changes();
  auto file = state_root / "plugins" / "integrations-changed";
  std::string mark = read_mark(file);
  // Stored before the file is named: a follower that finds the file must compare with the mark
  // from start-up, or it would take an old mark for a new change.
  changes.seen.store(std::make_shared<const std::string>(std::move(mark)));
  changes.file.store(std::make_shared<const std::filesystem::path>(std::move(file)));
}

void note_integration_change() {
  // Raised before anything that can fail, so this process notices its own change even when the
  // mark cannot be written.
  INTEGRATIONS_EPOCH.fetch_add(1, std::memory_order_acq_rel);
  auto& changes = shared_changes();
  auto file = changes.file.load();
  if (!file) return;
  auto id = dovek_formats::Uuid::v4();
  if (!id) return;
  std::string mark = id->to_string();
  // Two levels up from the file is the state root that was passed in.
  const auto root = file->parent_path().parent_path();
  if (auto made = dovek_fs::atomic::create_private_dirs(root, file->parent_path()); !made) {
    dovek_log::warn("dovek_runtime::plugins", "could not note a plugin change for other processes",
                    {{"error", made.error().message()}});
    return;
  }
  // Another process learns of the change at its next turn; without the mark its cache holds
  // the old set for its lifetime.
  if (auto written = dovek_fs::atomic::atomic_write_private_detailed(*file, mark); !written) {
    dovek_log::warn("dovek_runtime::plugins", "could not note a plugin change for other processes",
                    {{"error", written.error().error.message()}});
    return;
  }
  // A reader that found this mark first has raised the epoch already, which costs one refresh.
  changes.seen.store(std::make_shared<const std::string>(std::move(mark)));
}

void follow_integration_changes() {
  auto& changes = shared_changes();
  auto file = changes.file.load();
  if (!file) return;
  auto found = std::make_shared<const std::string>(read_mark(*file));
  // Only the reader that replaces the last mark seen raises the epoch for it.
  auto seen = changes.seen.load();
  // The exchange fails when another thread has replaced the mark meanwhile, and the comparison is
  // then made again. If that thread stored the same text, this one returns and the change is
  // counted once.
  do {
    if (*seen == *found) return;
  } while (!changes.seen.compare_exchange_weak(seen, found));
  INTEGRATIONS_EPOCH.fetch_add(1, std::memory_order_acq_rel);
}

std::string PluginError::to_string() const {
  switch (kind_) {
    case Kind::InvalidEndpoint:
      return "invalid plugin endpoint; use HTTPS or loopback HTTP";
    case Kind::Connect:
      return "could not connect to the plugin service";
    case Kind::AccountDiscovery:
      return "connected account discovery is unavailable";
    case Kind::RequestFailed:
      return "plugin service request failed (" + std::string(dovek_http::grpc_status::code_description(code_)) + ")";
    case Kind::InvalidResponse:
      return "plugin protocol response is invalid: " + cause_.value_or("");
    case Kind::RevisionVerification:
      return "plugin revision verification failed";
    case Kind::Io:
      return io_ ? io_->message() : std::string();
  }
  return {};
}

namespace {

// Judges the host as written and resolves no name. The "127." prefix counts only for a host parsed
// as IPv4, so a domain name that begins that way is not loopback.
bool is_loopback_host(const dovek_formats::Url& url) {
  if (!url.host()) return false;
  const std::string& host = *url.host();
  switch (url.host_kind()) {
    case dovek_formats::HostKind::Domain:
      return host == "localhost";
    case dovek_formats::HostKind::Ipv4:
      return host.starts_with("127.");
    case dovek_formats::HostKind::Ipv6:
      return host == "[::1]";
    default:
      return false;
  }
}

}  // namespace

std::expected<dovek_formats::Url, PluginError> endpoint_url(std::string_view text) {
  auto url = dovek_formats::Url::parse(text);
  if (!url) return std::unexpected(PluginError::invalid_endpoint());
  // Plain HTTP is allowed only to this machine, since the requests carry a token.
  bool scheme_ok = url->scheme() == "https" || (url->scheme() == "http" && is_loopback_host(*url));
  // The endpoint must be a bare origin: user info, a query, a fragment or a path such as /v1 is
  // refused, not stripped.
  if (!scheme_ok || !url->username().empty() || url->has_password() || url->query() || url->fragment() ||
      url->has_opaque_path() || url->path() != "/")
    return std::unexpected(PluginError::invalid_endpoint());
  return std::move(*url);
}

}  // namespace dovek_runtime::plugins
