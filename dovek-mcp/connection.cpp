/*
 * Routes each tool call to the connection of its server and repairs that connection when it can. A
 * manager call looks up the server's state: a failed one answers with its stored reason, a lazy
 * one is started first under its lock, and a running one goes through call_running. A running
 * server's client, bearer and flags are published together under a generation number, and a
 * verdict about a connection takes effect only while its generation is current. Reconnects and
 * OAuth recoveries share one lock, so callers that fail together wait for one repair and then use
 * its result.
 */
#include "dovek-mcp/connection.h"

#include "async/task.h"
#include "dovek-auth/fresh_token.h"
#include "dovek-mcp/client/client.h"
#include "dovek-mcp/operation_races.h"
#include "log/log.h"

namespace dovek_mcp::connection {

namespace json = dovek_formats::json;
using client::error::McpError;
using dovek_async::Async;
using manager::ResolvedMcpServerConfig;

namespace {
constexpr std::string_view kTarget = "dovek_mcp::connection";
using CallResult = std::expected<json::Value, McpError>;
}  // namespace

// The config and auth are moved into members first, and the body reads the member `config`,
// because the parameter `cfg` has been moved from by then.
ServerRuntime::ServerRuntime(ResolvedMcpServerConfig cfg, ConnectionAuth a, std::string name, manager::StartContext c,
                             std::shared_ptr<client::RmcpClient> client)
    : config(std::move(cfg)), auth(std::move(a)), server(std::move(name)), ctx(std::move(c)) {
  State first;
  first.client = std::move(client);
  // A transport other than streamable HTTP has no bearer here, so the field stays empty. The first
  // state also starts at generation 0 with `unproven` and `latched` false, so a first refusal
  // under OAuth leads to a recovery and not straight to a latch.
  if (const auto* h = std::get_if<dovek_config::mcp::ResolvedMcpTransport::StreamableHttp>(&config.transport.value))
    first.bearer = h->bearer_token;
  state_.store(std::make_shared<const State>(std::move(first)), std::memory_order_release);
}

// One load gives a bearer, client and generation that belong together. The copied shared pointer
// keeps that client alive for the caller even when another call replaces it meanwhile.
ConnectionSnapshot ServerRuntime::snapshot() const {
  auto s = state_.load(std::memory_order_acquire);
  return {s->bearer, s->client, s->generation, s->latched};
}

// Each change below may be applied again to a newer value when it raced another, so it copies
// what it installs and decides again from what it is given.
bool ServerRuntime::latch_if_unproven(uint64_t generation) {
  // True tells renew to give up, false to try a recovery. False also covers a generation that has
  // moved on: a refusal from generation 1 arriving when 2 is current changes nothing, and recover
  // then hands back the newer connection.
  return dovek_async::change_published(state_, [generation](State& s) {
    if (generation != s.generation || !s.unproven) return false;
    s.latched = true;
    return true;
  });
}

void ServerRuntime::prove(uint64_t generation) {
  dovek_async::change_published(state_, [generation](State& s) {
    // A late answer from an older connection must not vouch for its successor, hence the
    // generation check. Returning false for a connection already proven spares the usual
    // successful call a new published state.
    if (generation != s.generation || !s.unproven) return false;
    s.unproven = false;
    return true;
  });
}

void ServerRuntime::latch(uint64_t generation) {
  dovek_async::change_published(state_, [generation](State& s) {
    if (generation != s.generation || s.latched) return false;
    s.latched = true;
    return true;
  });
}

// Raising the generation makes late verdicts on the old client miss the new one. The bearer,
// `unproven` and `latched` carry over, so a latched runtime is still latched after this reconnect.
void ServerRuntime::replace_client(std::shared_ptr<client::RmcpClient> c) {
  dovek_async::change_published(state_, [&c](State& s) {
    s.client = c;
    ++s.generation;
    return true;
  });
}

bool ServerRuntime::install_recovered(uint64_t generation, std::shared_ptr<client::RmcpClient> c, std::string bearer) {
  // The client, its bearer and the flags change in one step, so no snapshot can pair the new
  // client with the old token. From generation 3 this publishes 4, marked `unproven` until a call
  // on it ends in something other than an authentication refusal; a refusal before that latches it
  // and starts no further recovery.
  return dovek_async::change_published(state_, [&](State& s) {
    if (generation != s.generation) return false;
    s.client = c;
    s.bearer = bearer;
    ++s.generation;
    s.unproven = true;
    s.latched = false;
    return true;
  });
}

Async<void> make_log_dir(dovek_async::Executor blocking, std::filesystem::path log_dir, std::string_view target) {
  auto making = dovek_async::run_blocking(std::move(blocking), [&log_dir] {
    std::error_code ec;
    std::filesystem::create_directories(log_dir, ec);
    return ec;
  });
  if (auto ec = co_await std::move(making); ec)
    dovek_log::warn(target, "mcp log directory creation failed; per-server stderr capture may be lost",
                    {{"error", ec.message()}, {"path", log_dir.native()}});
}

Async<void> prepare_lazy_connection(dovek_async::Executor blocking, std::string server, std::filesystem::path log_dir) {
  auto making = make_log_dir(std::move(blocking), std::move(log_dir), kTarget);
  co_await std::move(making);
  dovek_log::emit(dovek_log::Level::Info, kTarget, "starting lazy MCP server", {{"server", server}});
}

McpError handshake_failure(const std::string& server, std::string_view reason) {
  // The reason as it was stored, the error's whole text, even when that is a handshake failure.
  return McpError::Handshake{server, std::string(reason)};
}

McpError blocked_retry_error(const std::string& server, const std::string& reason) {
  return handshake_failure(server, reason +
                                       ". After repairing prerequisites, retry this tool (at most one startup "
                                       "attempt every " +
                                       std::to_string(kLazyRetrySecs) + " seconds), or open `/mcp`, select `" + server +
                                       "`, and choose Reconnect to reset startup immediately.");
}

// Writes `state`, so the caller must hold the lazy runtime's lock. It turns one connection outcome
// into both the remembered state and the answer for the call that triggered the start.
std::expected<std::shared_ptr<client::RmcpClient>, McpError> finish_lazy_connection(
    LazyState& state, const std::string& server, const ResolvedMcpServerConfig& config,
    manager::ConnectOutcome outcome) {
  if (!outcome) {
    std::string reason = outcome.error().message();
    dovek_log::warn(kTarget, "lazy MCP server failed to connect", {{"server", server}, {"reason", reason}});
    // The bare reason is stored, without the retry advice, because blocked_retry_error adds that
    // text each time the reason is reported. The retry time uses the steady clock, so a change of
    // the wall clock neither shortens nor lengthens the wait.
    state.value = LazyState::Failed{reason, std::chrono::system_clock::now(),
                                    std::chrono::steady_clock::now() + std::chrono::seconds(kLazyRetrySecs)};
    return std::unexpected(blocked_retry_error(server, reason));
  }
  bool stdio = std::holds_alternative<dovek_config::mcp::ResolvedMcpTransport::Stdio>(config.transport.value);
  dovek_log::emit(dovek_log::Level::Info, kTarget, "lazy MCP server connected",
                  {{"server", server},
                   {"capability", dovek_config::mcp_types::to_string(config.capability)},
                   {"transport", stdio ? "stdio" : "streamable_http"},
                   {"tools", std::to_string(outcome->tools.size())}});
  // The client is copied into the state before it is moved out to the caller; in the other order
  // the state would keep an empty pointer.
  state.value = LazyState::Connected{outcome->client};
  return std::move(outcome->client);
}

namespace {

client::ConnectContext connect_ctx(const manager::StartContext& c) {
  return {c.log_dir, c.working_dir, c.program_env, c.blocking};
}

// Runs `op` unless `cancel` fires first; then the call is cancelled.
template <class T>
[[nodiscard]] Async<std::expected<T, McpError>> or_cancelled(Async<std::expected<T, McpError>> op,
                                                             dovek_execution_contracts::cancel::CancelToken cancel,
                                                             const std::string& server, const std::string& tool) {
  // Filled when `op` finishes first. Index 1 from the race is the cancel token, and then `out` is
  // not read. `server` and `tool` are references, so the caller must keep both alive until this
  // ends.
  std::optional<std::expected<T, McpError>> out;
  auto r = race::first(race::into(std::move(op), out), cancel.cancelled());
  if (co_await std::move(r) == 1) co_return std::unexpected(McpError::Cancelled{server, tool});
  co_return std::move(*out);
}

[[nodiscard]] Async<std::expected<std::shared_ptr<client::RmcpClient>, McpError>> lazy_client(
    std::shared_ptr<LazyServerRuntime> rt, std::string server, ResolvedMcpServerConfig config) {
  // The ticket lives in this coroutine's frame across the whole attempt, so calls that arrive
  // during a start queue here. The state is looked at only after the lock is held: a waiter then
  // finds the client or the fresh failure left by the call before it and starts no second
  // connection.
  auto ticket = rt->lock->enter();
  auto acquire = ticket.acquire();
  co_await std::move(acquire);
  if (const auto* c = std::get_if<LazyState::Connected>(&rt->state.value)) co_return c->client;
  // With a failure at second 100 and a wait of 5, a call at 103 gets the stored reason at once,
  // while one at 105 falls through and tries again. No timer runs; the next call after the wait
  // makes the attempt.
  if (const auto* f = std::get_if<LazyState::Failed>(&rt->state.value);
      f && std::chrono::steady_clock::now() < f->retry_at)
    co_return std::unexpected(blocked_retry_error(server, f->reason));
  // The log folder is prepared before connecting, since the connection is given the same folder in
  // its context.
  auto preparing = prepare_lazy_connection(*rt->ctx.blocking, server, rt->ctx.log_dir);
  co_await std::move(preparing);
  auto op = client::connect(server, config, connect_ctx(rt->ctx));
  auto outcome = co_await std::move(op);
  co_return finish_lazy_connection(rt->state, server, config, std::move(outcome));
}

// The desktop engine's client when the current one has gone.
[[nodiscard]] Async<std::expected<ConnectionSnapshot, McpError>> live_desktop(std::shared_ptr<ServerRuntime> rt) {
  auto snap = rt->snapshot();
  if (snap.client->is_usable()) co_return snap;
  auto ticket = rt->reconnect->enter();
  auto acquire = ticket.acquire();
  co_await std::move(acquire);
  // Usability is checked again under the lock, because another call may have reconnected while
  // this one waited. A connect that fails leaves the published state as it was, so the next call
  // tries again.
  snap = rt->snapshot();
  if (snap.client->is_usable()) co_return snap;
  auto op = client::connect(rt->server, rt->config, connect_ctx(rt->ctx));
  auto c = co_await std::move(op);
  if (!c) co_return std::unexpected(std::move(c.error()));
  rt->replace_client(std::move(c->client));
  co_return rt->snapshot();
}

// The OAuth recovery after a refusal on `failed`: a forced fresh token and a new connection.
[[nodiscard]] Async<std::expected<ConnectionSnapshot, McpError>> recover(std::shared_ptr<ServerRuntime> rt,
                                                                         ConnectionSnapshot failed) {
  auto ticket = rt->reconnect->enter();
  auto acquire = ticket.acquire();
  co_await std::move(acquire);
  auto now = rt->snapshot();
  // A different generation means someone else replaced the connection while this call waited for
  // the lock. Its result is taken as it is, which avoids a second token refresh for the same
  // refusal.
  if (now.generation != failed.generation) co_return now;
  // std::get throws for any other kind of auth, so callers must check is_oauth() first, as renew
  // does.
  const auto& oauth = std::get<ConnectionAuth::OAuth>(rt->auth.value);
  // Without the refused token there is nothing to name as stale. The error returned here makes
  // renew latch the connection.
  if (!failed.bearer) co_return std::unexpected(McpError::AuthenticationRequired{rt->server});
  auto cred_op = oauth.provider->credential(failed.bearer);
  auto token = co_await std::move(cred_op);
  if (!token) co_return std::unexpected(std::move(token.error()));
  // The runtime's config is const, so the new token goes into a copy used for this connection;
  // later readers get the bearer from the published state.
  auto cfg = rt->config;
  if (auto* h = std::get_if<dovek_config::mcp::ResolvedMcpTransport::StreamableHttp>(&cfg.transport.value))
    h->bearer_token = *token;
  auto op = client::connect(rt->server, std::move(cfg), connect_ctx(rt->ctx));
  auto c = co_await std::move(op);
  if (!c) co_return std::unexpected(std::move(c.error()));
  rt->install_recovered(failed.generation, c->client, *token);
  co_return rt->snapshot();
}

[[nodiscard]] Async<CallResult> call_running(std::shared_ptr<ServerRuntime> rt, std::string tool, json::Value args,
                                             dovek_execution_contracts::cancel::CancelToken cancel) {
  const std::string& server = rt->server;
  // The token returned here is not used for the call, since the connection already carries its
  // own. Passing no stale token sets this check apart from the one in recover, which names the
  // refused token.
  if (const auto* oauth = std::get_if<ConnectionAuth::OAuth>(&rt->auth.value)) {
    // Keeps the stored login fresh and stops calls early once it cannot be refreshed.
    auto check = or_cancelled<std::string>(oauth->provider->credential(/*stale=*/std::nullopt), cancel, server, tool);
    auto fresh = co_await std::move(check);
    if (!fresh) co_return CallResult(std::unexpect, std::move(fresh.error()));
  }
  // Taken after the credential check, which may wait, so a recovery finished in the meantime is
  // picked up.
  auto snap = rt->snapshot();
  const auto* builtin = std::get_if<dovek_config::mcp::McpServerSource::Builtin>(&rt->config.source.value);
  // Only the Chrome builtin is reconnected here. Other running servers go on with their client
  // even if it is no longer usable, and the call itself reports the failure.
  if (builtin && builtin->kind == dovek_config::mcp::BuiltinBrowserServer::Chrome && !snap.client->is_usable()) {
    auto op = or_cancelled<ConnectionSnapshot>(live_desktop(rt), cancel, server, tool);
    auto live = co_await std::move(op);
    if (!live) co_return CallResult(std::unexpect, std::move(live.error()));
    snap = std::move(*live);
  }
  // Checked after any desktop reconnect, because replacing the client does not clear the latch. A
  // latched connection answers without sending the call.
  if (snap.latched) co_return CallResult(std::unexpect, McpError::AuthenticationRequired{server});
  // The connection carries the token: a refused call is made again once over a recovered one. A
  // connection never accepted is latched rather than recovered, and so is one whose recovery
  // is refused too.
  auto refused = [](const CallResult& r) { return !r && r.error().is<McpError::AuthenticationRequired>(); };
  // `tool` and `args` are copied because a retry may need them again. Any outcome but an
  // authentication refusal, other errors included, marks the connection as proven.
  auto first = [&](ConnectionSnapshot on) -> Async<CallResult> {
    auto calling = client::RmcpClient::call_tool(on.client, tool, args, cancel);
    auto result = co_await std::move(calling);
    if (!refused(result)) rt->prove(on.generation);
    co_return result;
  };
  // Without OAuth there is nothing to refresh, so the refusal becomes the auth's own error. An
  // unproven connection is latched before any recovery, which stops a loop of refreshes when the
  // server rejects fresh tokens.
  auto renew = [&](ConnectionSnapshot failed) -> Async<std::expected<ConnectionSnapshot, McpError>> {
    if (!rt->auth.is_oauth()) co_return std::unexpected(rt->auth.authentication_error(server));
    if (rt->latch_if_unproven(failed.generation)) co_return std::unexpected(McpError::AuthenticationRequired{server});
    auto rec_op = or_cancelled<ConnectionSnapshot>(recover(rt, failed), cancel, server, tool);
    auto recovered = co_await std::move(rec_op);
    if (!recovered) {
      // Only a recovery that itself ends in an authentication error latches the connection. A
      // failure such as a cancelled call leaves it open, so a later call may recover.
      if (recovered.error().is<McpError::AuthenticationRequired>()) rt->latch(failed.generation);
      co_return std::unexpected(std::move(recovered.error()));
    }
    // The state is read again because another call may have been refused on the recovered
    // connection, and latched it, since recover returned.
    auto again = rt->snapshot();
    if (again.latched) co_return std::unexpected(McpError::AuthenticationRequired{server});
    co_return again;
  };
  // The last attempt, so `args` can be moved. A refusal here latches the generation the retry ran
  // on, not the one that failed first, and later calls on it stop early.
  auto retry = [&](ConnectionSnapshot on) -> Async<CallResult> {
    auto calling = client::RmcpClient::call_tool(on.client, tool, std::move(args), cancel);
    auto result = co_await std::move(calling);
    if (!refused(result)) rt->prove(on.generation);
    else rt->latch(on.generation);
    co_return result;
  };
  auto calling = dovek_auth::fresh_token::with_fresh_token(std::move(snap), first, refused, renew, retry);
  auto called = co_await std::move(calling);
  if (!called) co_return CallResult(std::unexpect, std::move(called.error()));
  co_return std::move(*called);
}

}  // namespace

}  // namespace dovek_mcp::connection

namespace dovek_mcp::manager {

namespace json = dovek_formats::json;

dovek_async::Async<std::expected<json::Value, McpError>> McpManager::call_tool(
    std::string server, std::string tool, json::Value args,
    dovek_execution_contracts::cancel::CancelToken cancel) const {
  using CallResult = std::expected<json::Value, McpError>;
  // A name that is not in the table gets the same Closed error as a state that none of the
  // branches below handles.
  auto it = servers.find(server);
  if (it == servers.end()) co_return CallResult(std::unexpect, McpError::Closed{server});
  const auto& st = it->second.value;
  if (const auto* f = std::get_if<ServerState::Failed>(&st))
    co_return CallResult(std::unexpect, connection::handshake_failure(server, f->reason));
  if (const auto* l = std::get_if<ServerState::Lazy>(&st)) {
    // `tool` is lent by reference for the cancelled error and is moved only after this wait has
    // ended. Cancelling covers the start as well as the call that follows, so the token is copied
    // here and moved later.
    auto start = connection::or_cancelled<std::shared_ptr<client::RmcpClient>>(
        connection::lazy_client(l->runtime, server, l->config), cancel, server, tool);
    auto c = co_await std::move(start);
    if (!c) co_return CallResult(std::unexpect, std::move(c.error()));
    auto op = client::RmcpClient::call_tool(*c, std::move(tool), std::move(args), std::move(cancel));
    co_return co_await std::move(op);
  }
  if (const auto* r = std::get_if<ServerState::Running>(&st)) {
    auto op = connection::call_running(r->runtime, std::move(tool), std::move(args), std::move(cancel));
    co_return co_await std::move(op);
  }
  co_return CallResult(std::unexpect, McpError::Closed{server});
}

}  // namespace dovek_mcp::manager
