/*
 * Brings a session's managed connectors in line with the account's connections before a turn. A
 * refresh resolves the configuration, lists the connections with a fresh token and turns them into
 * server entries; servers that can be reused are taken from the current manager, the rest are
 * started, and together they replace the managed set in a new manager. An error while the entries
 * are collected becomes one failed entry, so the caller gets a manager either way. The manager
 * passed in is only read, and the refresh's own state is const; the value that changes under it is
 * the integrations epoch, which is read before the first await.
 */
#include "dovek-runtime/mcp_refresh.h"

#include <algorithm>

#include "agents-client/rest_client.h"
#include "async/race.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-auth/error.h"
#include "dovek-auth/fresh_token.h"
#include "dovek-core/error.h"
#include "dovek-mcp/manager.h"
#include "dovek-runtime/cloud_tasks/agents_error.h"
#include "dovek-runtime/credentials.h"
#include "dovek-runtime/plugins/connectors.h"
#include "dovek-runtime/plugins/plugins.h"
#include "formats/url.h"
#include "log/log.h"
#include "text/utf8.h"

namespace dovek_runtime::mcp_refresh {

namespace {

constexpr size_t kMaxServiceIdBytes = 64;
constexpr size_t kMaxDisplayNameChars = 160;
constexpr std::string_view kRefreshConnectorsTarget = "dovek_runtime::plugins::connectors";
constexpr std::string_view kRefreshTarget = "dovek_runtime::mcp_refresh";

bool is_segment_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

// Walks the id once, tracking whether the current segment has a byte yet. An underscore is
// accepted only after such a byte and closes the segment: "google__drive" fails at its second
// underscore and "_drive" at its first.
bool is_valid_service_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxServiceIdBytes) return false;
  bool segment_open = false;  // the current segment has at least one byte
  for (char c : id) {
    if (c == '_') {
      if (!segment_open) return false;
      segment_open = false;
    } else if (is_segment_byte(c)) {
      segment_open = true;
    } else {
      return false;
    }
  }
  // Still closed here means that the id ended in an underscore, as "drive_" does.
  return segment_open;
}

std::string sanitize_display_name(std::string_view name) {
  std::string out;
  size_t kept = 0;
  // `i` counts bytes while `kept` counts the characters appended, so dropped control characters
  // use up none of the limit and the result can reach 640 bytes when each character takes four.
  for (size_t i = 0; i < name.size() && kept < kMaxDisplayNameChars;) {
    auto d = dovek_text::decode(name, i);
    bool control = d.c <= 0x1F || (d.c >= 0x7F && d.c <= 0x9F);
    if (!control) {
      dovek_text::append_utf8(out, d.c);
      ++kept;
    }
    // Dropped characters must advance `i` as well, or the loop would stay on the first control
    // character.
    i += d.len;
  }
  return out;
}

std::string failure_entry_name(const dovek_mcp::manager::McpManager& manager) {
  // Managed names are left out because the new managed set replaces them. An earlier failure entry
  // is managed too, so repeated failures keep one name instead of gaining an underscore each turn.
  auto own = manager.without_managed();
  std::string name = "velmora_integrations";
  while (own.servers.contains(name)) name += '_';
  return name;
}

namespace {

using dovek_agents_client::client::ManagedAgentsClient;
using dovek_agents_client::error::AgentsError;
using dovek_agents_client::wire::ManagedConnection;
using dovek_config::mcp::McpServerSource;
using dovek_config::mcp::ResolvedMcpServers;
using dovek_mcp::manager::DiscoveryAuth;
using dovek_mcp::manager::McpManager;
using dovek_mcp::refresh::TurnIntegrations;

using dovek_runtime::cloud_tasks::engine_error;

[[nodiscard]] Error plugin_error(const plugins::PluginError& e) { return Error::plugin(e); }

// What one refresh wants started: the managed server entries and the credentials of each.
struct Wanted {
  ResolvedMcpServers servers;
  DiscoveryAuth auth;
};

// The source decides, not the name: a user may give a server of their own a name that looks
// managed.
bool is_managed_entry(const dovek_config::mcp::ResolvedMcpServerConfig& cfg) {
  return std::holds_alternative<McpServerSource::ManagedConnector>(cfg.source.value);
}

// Sorted by id; a repeated id and an invalid one are skipped with a warning each.
void add_connectors(std::vector<ManagedConnection> connections, const std::string& token, const std::string& base_url,
                    const ManagedAccount& managed, const std::optional<std::string>& organization, Wanted& wanted) {
  auto auth = std::make_shared<plugins::connectors::ManagedMcpAuth>(managed.credentials, managed.account);
  // Sorting puts equal ids side by side, so one pass finds each group as [i, end). For "dup",
  // "drive", "dup" the order becomes "drive", "dup", "dup": the first group is [0, 1) and is
  // added, the second is [1, 3) and is skipped whole.
  std::sort(connections.begin(), connections.end(),
            [](const ManagedConnection& a, const ManagedConnection& b) { return a.id < b.id; });
  for (size_t i = 0; i < connections.size();) {
    size_t end = i + 1;
    while (end < connections.size() && connections[end].id == connections[i].id) ++end;
    const ManagedConnection& c = connections[i];
    // Tested before validity, so a repeated id that is also invalid gives the one warning about
    // ambiguity.
    if (end - i > 1) {
      dovek_log::warn(kRefreshConnectorsTarget, "Skipping ambiguous managed connector ID");
    } else if (!is_valid_service_id(c.id)) {
      dovek_log::warn(kRefreshConnectorsTarget, "Skipping managed connector with invalid service ID");
    } else {
      plugins::connectors::ConnectorRecord record{c.id, organization, sanitize_display_name(c.display_name)};
      // A connection that is listed but not connected still gets its entry, only without a token.
      plugins::connectors::insert_connector(c.id, c.connected ? std::optional(token) : std::nullopt, base_url,
                                            wanted.servers, wanted.auth, auth, std::move(record));
    }
    i = end;
  }
}

// A credential of `managed`'s own account.
[[nodiscard]] dovek_async::Async<std::expected<credentials::AccessCredential, Error>> account_credential(
    const ManagedAccount& managed, std::optional<std::string> stale) {
  auto op = managed.credentials->credential(std::move(stale));
  auto got = co_await std::move(op);
  // Both the first credential and a renewed one pass through here, so a provider that has moved to
  // another account cannot bring that account's connectors into this session.
  if (got && got->account != managed.account)
    co_return std::unexpected(Error::auth(dovek_auth::AuthError::account_changed()));
  co_return got;
}

}  // namespace

struct ManagedRefresh::State {
  dovek_config::paths::Paths paths;
  dovek_config::Config config;
  std::filesystem::path cwd;
  std::optional<ManagedAccount> managed;
  McpHost host;
  std::chrono::seconds after_success = kIntervalAfterSuccess;
  std::chrono::seconds after_failure = kIntervalAfterFailure;
  // A reference, not a copy, so that later changes of the epoch are seen through a state that is
  // itself const.
  const std::atomic<uint64_t>& epoch = plugins::INTEGRATIONS_EPOCH;

  [[nodiscard]] dovek_async::Async<std::expected<Wanted, Error>> wanted(
      const std::optional<TurnIntegrations>& settings) const;
};

dovek_async::Async<std::expected<Wanted, Error>> ManagedRefresh::State::wanted(
    const std::optional<TurnIntegrations>& settings) const {
  dovek_config::Config copy = config;
  // The turn's settings take the place of the configured integrations table completely; without
  // settings there is no table, and the configured one is not a fallback.
  copy.integrations.reset();
  if (settings) copy.integrations = dovek_config::IntegrationsConfig{settings->organization, settings->connections_url};
  auto resolved = copy.resolve_mcp_servers_lossy_with_config_path(paths.config_file(), host.environment);
  if (!resolved) co_return std::unexpected(Error::config(std::move(resolved.error())));
  Wanted out{std::move(*resolved), {}};
  // Without an account there is nothing to list, so neither the provider nor the service is
  // contacted.
  if (!managed) co_return out;

  // The endpoint is checked before a credential is requested, so a refused URL ends the refresh
  // with no token fetched.
  auto endpoint = plugins::endpoint_url(copy.resolved_managed_agents_url());
  if (!endpoint) co_return std::unexpected(plugin_error(endpoint.error()));
  std::string base_url = endpoint->serialize();
  auto client = ManagedAgentsClient::with_root_ca(base_url, /*root_pem=*/std::nullopt);
  if (!client) co_return std::unexpected(Error::dovek(engine_error(client.error())));

  auto first = account_credential(*managed, /*stale=*/std::nullopt);
  auto credential = co_await std::move(first);
  if (!credential) co_return std::unexpected(std::move(credential.error()));
  // Without a blocking pool the listing falls back to the executor this coroutine runs on.
  dovek_async::Executor pool = co_await dovek_async::current_executor();
  if (host.blocking) pool = *host.blocking;
  std::string token = credential->token;
  auto listing = dovek_auth::fresh_token::with_fresh_token(
      token,
      [&](std::string t) {
        // Remembers the token of the latest attempt. If "tok-1" is refused and "tok-2" lists the
        // connections, the connectors below must get "tok-2".
        token = t;
        return client->list_mcp_services(std::move(t), pool);
      },
      [](const auto& listed) { return !listed && listed.error().is_token_expired(); },
      [&](std::string refused) -> dovek_async::Async<std::expected<std::string, Error>> {
        // The refused token goes back to the provider as the stale one.
        auto again = account_credential(*managed, std::move(refused));
        auto renewed = co_await std::move(again);
        if (!renewed) co_return std::unexpected(std::move(renewed.error()));
        co_return std::move(renewed->token);
      });
  auto called = co_await std::move(listing);
  // There are two layers of failure. The outer one is a renewal that failed and keeps its own
  // error, so a sign-in problem can be told apart later; the inner one is the listing itself,
  // including a token that is refused again after renewal, and is reported as failed account
  // discovery.
  if (!called) co_return std::unexpected(std::move(called.error()));
  auto listed = std::move(*called);
  if (!listed)
    co_return std::unexpected(plugin_error(plugins::PluginError::account_discovery(listed.error().to_string())));
  std::optional<std::string> organization = settings ? settings->organization : std::nullopt;
  add_connectors(std::move(*listed), token, base_url, *managed, organization, out);
  co_return out;
}

ManagedRefresh::ManagedRefresh(std::unique_ptr<const State> state) : s_(std::move(state)) {}
// Defined here because destroying the unique_ptr needs the complete State, which the header only
// declares.
ManagedRefresh::~ManagedRefresh() = default;

std::shared_ptr<ManagedRefresh> ManagedRefresh::create(dovek_config::paths::Paths paths, dovek_config::Config config,
                                                       std::filesystem::path cwd, std::optional<ManagedAccount> managed,
                                                       McpHost host) {
  // The fields not named here keep their defaults: the two intervals and the reference to the
  // global epoch.
  auto state = std::make_unique<State>(State{.paths = std::move(paths),
                                             .config = std::move(config),
                                             .cwd = std::move(cwd),
                                             .managed = std::move(managed),
                                             .host = std::move(host)});
  // The constructor is private, which rules out std::make_shared; the shared owner is needed for
  // shared_from_this in refresh.
  return std::shared_ptr<ManagedRefresh>(new ManagedRefresh(std::move(state)));
}

uint64_t ManagedRefresh::epoch() const { return s_->epoch.load(std::memory_order_acquire); }

dovek_async::Async<McpManager> ManagedRefresh::refresh(std::shared_ptr<const McpManager> manager,
                                                       std::optional<TurnIntegrations> settings) const {
  auto self = shared_from_this();  // keeps the state alive across the awaits
  const State& s = *s_;
  // Read before the first await, so a change during the refresh is not lost. If the epoch is 5
  // here and becomes 6 while the connections are listed, the record says 5 and differs from the
  // current value.
  uint64_t epoch_at_start = s.epoch.load(std::memory_order_acquire);
  std::optional<std::string> organization = settings ? settings->organization : std::nullopt;

  auto collect = s.wanted(settings);
  auto wanted = co_await std::move(collect);
  bool failed = !wanted;
  McpManager managed_set;
  if (failed) {
    // The failure entry takes the place of every managed server, so the listing shows why the
    // connectors are missing.
    const Error& e = wanted.error();
    // Sign-in errors are shown under one fixed text; their detail goes only to the debug log
    // below. Other errors are shown as they are.
    std::string message =
        e.kind() == Error::Kind::Auth ? std::string("Velmora authentication is unavailable") : e.to_string();
    std::string cause = e.source().value_or("");
    dovek_log::debug(kRefreshTarget, "managed connector refresh failed", {{"error", e.to_string()}, {"cause", cause}});
    dovek_config::mcp::InvalidMcpServer entry;
    // Copied, because the message itself is moved into the Failed state afterwards.
    entry.error = message;
    entry.summary.value = dovek_config::mcp::McpTransportSummary::StreamableHttp{};
    // This source marks the entry as managed, so the next refresh replaces it like any connector.
    entry.source.value = McpServerSource::ManagedConnector{"integrations", "", {}, organization};
    entry.transport = dovek_config::mcp::McpServerTransport::streamable_http;
    managed_set.servers.emplace(failure_entry_name(*manager),
                                dovek_mcp::manager::ServerState{dovek_mcp::manager::ServerState::Failed{
                                    std::chrono::system_clock::now(), std::move(message),
                                    dovek_mcp::manager::CrashedServerConfig::from_unavailable(entry)}});
  } else {
    // Only managed connectors: the user's own servers already run in `manager`.
    ResolvedMcpServers& d = wanted->servers;
    for (auto* table : {&d.servers, &d.managed})
      std::erase_if(*table, [](const auto& kv) { return !is_managed_entry(kv.second); });
    // Cleared whole, so that only the managed entries left in the two tables reach the start.
    d.invalid.clear();
    d.disabled.clear();
    // Both tables are searched for reusable servers before `d` is moved into the start below.
    McpManager reused = manager->take_reusable_managed(d.servers);
    reused = std::move(reused).merged(manager->take_reusable_managed(d.managed));
    dovek_mcp::manager::StartContext ctx{s.paths.mcp_log_dir(), s.cwd, s.host.environment, s.host.blocking};
    auto start = McpManager::start_session_servers(std::move(d), {}, std::move(ctx), std::move(wanted->auth));
    McpManager started = co_await std::move(start);
    managed_set = std::move(reused).merged(std::move(started));
  }
  McpManager next = manager->replace_managed(std::move(managed_set));

  // One crashed connector is enough to shorten the wait: with three connectors up and one down the
  // next interval is 30 seconds, not 60. `failed` counts by itself, whatever status its entry
  // shows.
  bool managed_down = false;
  for (const auto& [name, snap] : next.snapshot())
    if (std::holds_alternative<McpServerSource::ManagedConnector>(snap.source.value) &&
        std::holds_alternative<dovek_mcp::manager_snapshot::ServerStatus::Crashed>(snap.status.value))
      managed_down = true;
  auto interval = failed || managed_down ? s.after_failure : s.after_success;
  // The new manager must carry the hook on, or the refreshes would end with this one.
  next.refresh = manager->refresh;
  // The recorded time is the end of the interval, not the moment of this refresh, and it is on the
  // steady clock so that changes of the wall clock do not move it.
  next.last_refresh = dovek_mcp::manager::TurnRefreshRecord{std::move(organization), epoch_at_start,
                                                            std::chrono::steady_clock::now() + interval};
  co_return next;
}

dovek_mcp::manager::McpManager attach(McpManager manager, dovek_config::paths::Paths paths, dovek_config::Config config,
                                      std::filesystem::path cwd, std::optional<ManagedAccount> managed, McpHost host) {
  if (!managed) return manager;
  manager.refresh =
      ManagedRefresh::create(std::move(paths), std::move(config), std::move(cwd), std::move(managed), std::move(host));
  return manager;
}

}  // namespace dovek_runtime::mcp_refresh
