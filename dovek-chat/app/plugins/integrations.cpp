/*
 * Turns one dialog action into plugin service calls and their answers into dialog rows. The entry
 * coroutine turns navigation away, then runs the action on the blocking pool with the account's
 * current token, and once more with a renewed one if the service answers unauthenticated. A
 * successful install or uninstall is followed by a separate listing, so the caller gets the rows
 * as they stand after the change. Service errors stay typed until the retry is decided and become
 * text after that.
 */
#include "dovek-chat/app/plugins/integrations.h"

#include "async/awaitable.h"
#include "async/task.h"
#include "config/config.h"
#include "config/feature_tables.h"
#include "dovek-auth/fresh_token.h"
#include "dovek-auth/refresh.h"
#include "dovek-auth/token.h"
#include "dovek-runtime/plugins/service.h"
#include "http/grpc_status.h"
#include "text/utf8.h"

namespace dovek_chat::app::plugins::integrations {

namespace {

namespace pv1 = dovek_plugins_protocol::v1;
namespace dlg = dovek_tui::integrations_dialog;
namespace plugins = dovek_runtime::plugins;

// Counts decoded characters, not bytes, so a text of multi-byte characters may take more than 300
// bytes.
constexpr size_t kMaxShownChars = 300;

// A service call's outcome: the view, or the plugin error (kept whole for the retry's test).
using Ran = std::expected<IntegrationsView, plugins::PluginError>;

bool is_managed_connector(const pv1::Capability& c) { return c.managed_connector() != nullptr; }
// A capability with other() set counts as remote MCP, which makes list_rows show its package as
// unsupported.
bool is_remote_mcp(const pv1::Capability& c) { return c.other() != nullptr; }

// Connects anew with the given token and makes its calls one after another on a pool thread.
// Install and uninstall return an empty view as a mere sign of success, which integrations()
// replaces with a listing. A list action falls through to the end, where a failed list call
// returns before the catalog is asked for.
Ran run_once(const IntegrationAction& action, const std::string& endpoint,
             const std::optional<std::string>& organization, const std::string& token) {
  auto client = plugins::connect(organization, endpoint, token);
  if (!client) return std::unexpected(client.error());
  if (auto* install = std::get_if<dlg::InstallAction>(&action)) {
    auto done =
        plugins::install(*client, install->plugin_id, install->revision, static_cast<int64_t>(install->generation));
    if (!done) return std::unexpected(done.error());
    return IntegrationsView{};
  }
  if (auto* uninstall = std::get_if<dlg::UninstallAction>(&action)) {
    auto done = plugins::uninstall(*client, uninstall->plugin_id, static_cast<int64_t>(uninstall->generation));
    if (!done) return std::unexpected(done.error());
    return IntegrationsView{};
  }
  auto installed = plugins::list(*client);
  if (!installed) return std::unexpected(installed.error());
  auto packages = plugins::catalog(*client);
  if (!packages) return std::unexpected(packages.error());
  return list_rows(*installed, packages->packages);
}

// One action with the account's token, retried once with a refreshed token when the service
// says the token is not accepted.
[[nodiscard]] dovek_async::Async<std::expected<IntegrationsView, std::string>> authenticated(
    IntegrationAction action, std::string endpoint, std::optional<std::string> organization, AccountTokens tokens,
    dovek_async::Executor pool) {
  using Result = std::expected<IntegrationsView, std::string>;
  auto current = tokens.current();
  auto token = co_await std::move(current);
  if (!token) co_return Result(std::unexpected(std::move(token.error())));
  // The outer lambda may hold references because this coroutine's frame stays alive while it
  // awaits the calls. The inner one copies its arguments, so the job on the pool needs nothing
  // from the frame and a second attempt finds the originals intact.
  auto call = [&](std::string t) {
    return dovek_async::run_blocking(pool, [action, endpoint, organization, t = std::move(t)] {
      return run_once(action, endpoint, organization, t);
    });
  };
  // The unauthenticated status alone calls for a new token. Another status, such as 14 for an
  // unavailable service, goes back to the caller without a second try.
  auto refused = [](const Ran& ran) {
    return !ran && ran.error().kind() == plugins::PluginError::Kind::RequestFailed &&
           ran.error().code() == dovek_http::grpc_status::code::kUnauthenticated;
  };
  auto calling = dovek_auth::fresh_token::with_fresh_token(std::move(*token), call, refused, tokens.renewed);
  auto called = co_await std::move(calling);
  // There are two layers of failure: the outer error is already text, the inner one is the plugin
  // error of the service call.
  if (!called) co_return Result(std::unexpected(std::move(called.error())));
  if (!*called) co_return Result(std::unexpected(called->error().to_string()));
  co_return Result(std::move(**called));
}

}  // namespace

// Drops the codes below 32 and from 127 to 159, which do not count towards the limit. What follows
// a dropped code stays: an escape byte before "[31mred" leaves "[31mred".
std::string sanitized(std::string_view text) {
  std::string out;
  size_t kept = 0;
  for (size_t i = 0; i < text.size() && kept < kMaxShownChars;) {
    auto d = dovek_text::decode(text, i);
    // Moves on before the control test, as the `continue` would otherwise meet the same character
    // again and never end.
    i += d.len;
    if (d.c < 32 || (d.c >= 127 && d.c <= 159)) continue;
    dovek_text::append_utf8(out, d.c);
    ++kept;
  }
  return out;
}

// Labels and descriptions go through sanitized(), while the actions carry the ids and revisions as
// the service gave them, so shortening a text for display never changes what is sent back.
IntegrationsView list_rows(const std::vector<pv1::Installation>& installed, const std::vector<pv1::Package>& packages) {
  IntegrationsView view;
  for (const auto& i : installed) {
    // The generation is signed in the protocol and unsigned in the action; run_once casts it back
    // to the same value.
    view.entries.push_back({sanitized(i.plugin_id) + " — installed", "Enter to uninstall from this organization",
                            dlg::UninstallAction{i.plugin_id, static_cast<uint64_t>(i.generation)}});
  }
  // Connectors are taken from the catalog package of exactly the installed revision. With r1
  // installed and r2 in the catalog, no account row appears for that plugin.
  for (const auto& i : installed) {
    for (const auto& p : packages) {
      if (p.plugin_id != i.plugin_id || p.revision != i.revision) continue;
      for (const auto& c : p.capabilities) {
        if (!is_managed_connector(c)) continue;
        const std::string& connector = *c.managed_connector();
        view.entries.push_back(
            {sanitized(p.display_name) + " · " + sanitized(connector) + " account",
             "Enter to manage this account connection. Account access is separate from plugin installation.",
             dlg::OpenMcpServer{"velmora_" + connector}});
      }
      // One matching package is enough; a duplicate in the catalog would repeat its account rows.
      break;
    }
  }
  for (const auto& p : packages) {
    const pv1::Installation* same = nullptr;
    for (const auto& i : installed)
      if (i.plugin_id == p.plugin_id) {
        same = &i;
        break;
      }
    // With r1 installed at generation 3, a catalog package r1 gets no row here and r2 gets an
    // "update" row with generation 3. A plugin that is not installed gets "install" with the
    // package's own installation_generation.
    if (same && same->revision == p.revision) continue;
    std::string state = same ? "update" : "install";
    const int64_t generation = same ? same->generation : p.installation_generation;
    bool unsupported = false;
    // A single remote MCP capability marks the whole package, whose row then carries no action.
    for (const auto& c : p.capabilities) unsupported = unsupported || is_remote_mcp(c);
    const std::string label_head = sanitized(p.display_name) + " " + sanitized(p.version) + " — ";
    if (unsupported) {
      view.entries.push_back(
          {label_head + "unsupported", "Direct remote MCP packages are not supported by Dovek CLI.", std::nullopt});
      continue;
    }
    view.entries.push_back({label_head + state, sanitized(p.plugin_id) + " · " + sanitized(p.description),
                            dlg::InstallAction{p.plugin_id, p.revision, static_cast<uint64_t>(generation)}});
  }
  view.footer = std::string(kFooter);
  return view;
}

std::string service_endpoint(const dovek_config::Config& config) {
  if (config.integrations && config.integrations->connections_url &&
      !dovek_text::trim_white_space(*config.integrations->connections_url).empty())
    return *config.integrations->connections_url;
  return std::string(config.resolved_managed_agents_url());
}

// Both functions are coroutine lambdas that read their captures from the lambda object, so the
// AccountTokens must outlive each call awaited through it. authenticated() sees to that by taking
// the tokens by value.
AccountTokens account_tokens(dovek_auth::refresh::AuthRefresher refresher, std::string account) {
  using R = std::expected<std::string, std::string>;
  AccountTokens t;
  t.current = [refresher, account]() -> dovek_async::Async<R> {
    auto op = refresher.refresh_if_needed();
    auto stored = co_await std::move(op);
    if (!stored) co_return R(std::unexpected(stored.error().to_string()));
    auto token = std::move(*stored).access_token_for_account(account);
    if (!token) co_return R(std::unexpected(token.error().to_string()));
    co_return R(std::move(*token));
  };
  t.renewed = [refresher, account](std::string stale) -> dovek_async::Async<R> {
    auto op = dovek_auth::fresh_token::renewed_token(refresher, std::move(stale), account);
    auto token = co_await std::move(op);
    if (!token) co_return R(std::unexpected(token.error().to_string()));
    co_return R(std::move(*token));
  };
  return t;
}

dovek_async::Async<std::expected<IntegrationsView, std::string>> integrations(IntegrationAction action,
                                                                              std::string endpoint,
                                                                              std::optional<std::string> organization,
                                                                              AccountTokens tokens,
                                                                              dovek_async::Executor pool) {
  using Result = std::expected<IntegrationsView, std::string>;
  // integrations_host handles this action itself before it reaches the service, so this answer is
  // for callers that come here directly.
  if (std::holds_alternative<dlg::OpenMcpServer>(action)) co_return Result(std::unexpected(std::string(kNavigation)));
  const bool changes = !std::holds_alternative<dlg::ListAction>(action);
  // Passes copies, since a change needs the same values again for the listing below, which may
  // then move them.
  auto op = authenticated(std::move(action), endpoint, organization, tokens, pool);
  auto done = co_await std::move(op);
  // A failed change returns its own error with no listing, and a list action already has its rows.
  // After a successful change the listing's outcome is returned, so an error from there does not
  // mean that the change failed.
  if (!done || !changes) co_return done;
  auto listing = authenticated(dlg::ListAction{}, std::move(endpoint), std::move(organization), std::move(tokens),
                               std::move(pool));
  co_return co_await std::move(listing);
}

}  // namespace dovek_chat::app::plugins::integrations
