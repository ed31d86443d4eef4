#include "dovek-mcp/discovery.h"

#include <variant>

#include "async/channel.h"
#include "async/race.h"
#include "async/task.h"
#include "dovek-auth/fresh_token.h"
#include "dovek-mcp/client/client.h"
#include "log/log.h"

namespace dovek_mcp::manager {

namespace {
constexpr std::string_view kDiscoveryTarget = "dovek_mcp::manager";
constexpr std::string_view kUnresolvedServer =
    "MCP server config could not be resolved; tools will be absent until velmora restart";

struct Discovered {
  std::string name;
  ResolvedMcpServerConfig config;
  connection::ConnectionAuth auth;
  ConnectOutcome outcome;
};

// One connection, and once more with a new token when a server whose credential comes from a
// provider asks for authentication; the second result is final.
dovek_async::Async<Discovered> connect_with_credential_retry(std::string name, ResolvedMcpServerConfig config,
                                                             connection::ConnectionAuth auth, StartContext ctx) {
  const client::ConnectContext connect_ctx{ctx.log_dir, ctx.working_dir, ctx.program_env, ctx.blocking};
  const auto* oauth = std::get_if<connection::ConnectionAuth::OAuth>(&auth.value);
  auto* http = std::get_if<dovek_config::mcp::ResolvedMcpTransport::StreamableHttp>(&config.transport.value);
  std::optional<std::string> bearer;
  if (http) bearer = http->bearer_token;
  auto connecting = dovek_auth::fresh_token::with_fresh_token(
      std::move(bearer),
      [&](std::optional<std::string> token) {
        if (http) http->bearer_token = std::move(token);
        return client::connect(name, config, connect_ctx);
      },
      [oauth](const auto& outcome) {
        return !outcome && outcome.error().template is<McpError::AuthenticationRequired>() && oauth && oauth->provider;
      },
      [oauth](std::optional<std::string> refused) { return oauth->provider->credential(std::move(refused)); });
  auto connected = co_await std::move(connecting);
  ConnectOutcome outcome =
      connected ? std::move(*connected) : ConnectOutcome(std::unexpected(std::move(connected.error())));
  co_return Discovered{std::move(name), std::move(config), std::move(auth), std::move(outcome)};
}

// What a discovery task ends with: its outcome, or the text of the failure that ended it without
// one.
using Finished = std::variant<Discovered, std::string>;

// One discovery task: it hands what it ends with to the start as soon as it ends, so that the
// start takes the tasks in the order in which they finish.
dovek_async::Async<void> discover(std::shared_ptr<dovek_async::Queue<Finished>> finished, std::string name,
                                  ResolvedMcpServerConfig config, connection::ConnectionAuth auth, StartContext ctx) {
  std::optional<Finished> end;
  try {
    auto op = connect_with_credential_retry(std::move(name), std::move(config), std::move(auth), std::move(ctx));
    end.emplace(co_await std::move(op));
  } catch (const std::exception& e) {
    end.emplace(std::string(e.what()));
  }
  (void)finished->try_send(*end);
}

// The discovery tasks of a start that is dropped before it ends are aborted with it.
struct AbortTasks {
  std::vector<dovek_async::TaskHandle<void>>& tasks;
  ~AbortTasks() {
    for (const auto& t : tasks)
      if (!t.is_finished()) t.abort();
  }
};

bool lazy_browser(const std::string& name, const ResolvedMcpServerConfig& cfg) {
  const auto* b = std::get_if<dovek_config::mcp::McpServerSource::Builtin>(&cfg.source.value);
  return name == "playwright" && b && b->kind == dovek_config::mcp::BuiltinBrowserServer::Playwright;
}

}  // namespace

dovek_async::Async<McpManager> McpManager::start_session_servers(
    dovek_config::mcp::ResolvedMcpServers resolved, std::map<std::string, ResolvedMcpServerConfig> needs_auth,
    StartContext ctx, DiscoveryAuth auth) {
  McpManager m;
  if (resolved.servers.empty() && resolved.managed.empty() && resolved.invalid.empty() && resolved.disabled.empty() &&
      needs_auth.empty())
    co_return m;
  for (auto& [name, cfg] : needs_auth) m.servers.insert_or_assign(name, ServerState{ServerState::NeedsAuth{cfg}});
  for (auto& [name, bad] : resolved.invalid) {
    dovek_log::warn(kDiscoveryTarget, kUnresolvedServer, {{"server", name}, {"error", bad.error}});
    m.servers.insert_or_assign(name, ServerState{ServerState::Failed{std::chrono::system_clock::now(), bad.error,
                                                                     CrashedServerConfig::from_unavailable(bad)}});
  }
  for (auto& [name, off] : resolved.disabled)
    m.servers.insert_or_assign(name, ServerState{ServerState::Disabled{CrashedServerConfig::from_disabled(off)}});

  auto ex = co_await dovek_async::current_executor();
  std::vector<dovek_async::TaskHandle<void>> tasks;
  AbortTasks abort_on_drop{tasks};
  size_t count = 0;
  for (auto* set : {&resolved.servers, &resolved.managed})
    for (auto& [name, cfg] : *set) count += lazy_browser(name, cfg) ? 0 : 1;
  // Room for every task's end: no task waits to hand it over.
  auto finished = std::make_shared<dovek_async::Queue<Finished>>(std::max<size_t>(count, 1));
  for (auto* set : {&resolved.servers, &resolved.managed}) {
    for (auto& [name, cfg] : *set) {
      if (lazy_browser(name, cfg)) {
        m.servers.insert_or_assign(name, lazy_builtin_browser_state(name, cfg, ctx));
        continue;
      }
      auto a = auth.take_for(name, cfg);
      if (tasks.empty()) {
        auto making = connection::make_log_dir(*ctx.blocking, ctx.log_dir, kDiscoveryTarget);
        co_await std::move(making);
      }
      tasks.push_back(dovek_async::spawn(ex, discover(finished, name, cfg, std::move(a), ctx)));
    }
  }
  // The outcomes in the order in which the tasks finish.
  std::vector<Discovered> results;
  for (size_t left = tasks.size(); left > 0; --left) {
    auto next = finished->receive();
    auto end = co_await std::move(next);
    if (!end) break;
    if (auto* failure = std::get_if<std::string>(&*end)) {
      dovek_log::warn(kDiscoveryTarget, "MCP discovery task join failed", {{"error", *failure}});
      continue;
    }
    results.push_back(std::move(std::get<Discovered>(*end)));
  }
  for (auto& d : results)
    m.servers.insert_or_assign(
        d.name, state_from_outcome(d.name, std::move(d.config), std::move(d.outcome), ctx, std::move(d.auth)));
  co_return m;
}

dovek_async::Async<McpManager> discover_servers(dovek_config::mcp::ResolvedMcpServers resolved,
                                                std::filesystem::path state_root, std::string issuer,
                                                StartContext ctx) {
  auto prep_op = oauth::refresh(resolved, std::move(state_root), std::move(issuer), *ctx.blocking);
  auto prep = co_await std::move(prep_op);
  // A server whose refresh failed is one of the unavailable servers, reported as each of them is
  // before the others start.
  for (const auto& [name, cfg] : prep.failed)
    dovek_log::warn(kDiscoveryTarget, kUnresolvedServer,
                    {{"server", name}, {"error", std::string(oauth::kRefreshFailedReason)}});
  auto start =
      McpManager::start_session_servers(std::move(resolved), std::move(prep.needs_login), ctx, std::move(prep.auth));
  auto m = co_await std::move(start);
  for (auto& [name, cfg] : prep.failed)
    m.servers.insert_or_assign(name, ServerState{ServerState::Failed{std::chrono::system_clock::now(),
                                                                     std::string(oauth::kRefreshFailedReason),
                                                                     CrashedServerConfig::from_config(cfg)}});
  co_return m;
}

}  // namespace dovek_mcp::manager
