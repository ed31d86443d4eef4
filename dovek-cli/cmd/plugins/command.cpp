/*
 * Carries out one plugins subcommand and returns its whole output as text. run first refreshes the
 * stored login if needed and requires an account identity, then splits: connections brings up the
 * account's MCP servers and prints their snapshot, while the other subcommands go through
 * run_service_command on the blocking executor. That function connects anew on each call, so a
 * repeat with a renewed token starts over from the connection. Login and service errors alike
 * reach the caller as the text of a CliError.
 */
#include "dovek-cli/cmd/plugins/command.h"

#include <utility>
#include <variant>

#include "async/awaitable.h"
#include "async/task.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-auth/fresh_token.h"
#include "dovek-auth/refresh.h"
#include "dovek-cli/cmd/mcp/command.h"
#include "dovek-mcp/manager.h"
#include "dovek-runtime/credentials.h"
#include "dovek-runtime/mcp_refresh.h"
#include "dovek-runtime/plugins/download.h"
#include "text/debug.h"
#include "velmora-plugins/revision.h"

namespace velmora::cmd::plugins {

namespace {

namespace rp = dovek_runtime::plugins;
using rp::PluginError;

// Only the two texts are escaped, so the real tabs and the newline added here stay the sole
// separators. An id holding a tab, "k<tab>it", with revision "r1" and generation 1 gives k\tit, a
// tab, r1, a tab, 1.
std::string plugin_line(std::string_view plugin, std::string_view revision, int64_t generation) {
  return dovek_text::escape_default(plugin) + '\t' + dovek_text::escape_default(revision) + '\t' +
         std::to_string(generation) + '\n';
}

// The organization given on the command line wins over the configured one. With neither, the
// result is nullopt, and both callers pass that on as it is.
std::optional<std::string> organization_of(const velmora_program::PluginArgs& args,
                                           const dovek_config::Config& config) {
  if (args.organization) return args.organization;
  if (config.integrations) return config.integrations->organization;
  return std::nullopt;
}

// `connections`: the account's managed connectors brought up as MCP servers, one status line each.
[[nodiscard]] dovek_async::Async<std::expected<std::string, velmora_program::CliError>> connections(
    const velmora_program::PluginArgs& args, PluginsInputs in, std::string account) {
  auto credentials = std::make_shared<const dovek_runtime::credentials::RefresherProvider>(in.refresher);
  auto refresh = dovek_runtime::mcp_refresh::ManagedRefresh::create(
      *in.paths, *in.config, in.cwd, dovek_runtime::mcp::ManagedAccount{std::move(account), std::move(credentials)},
      dovek_runtime::mcp::McpHost{in.env, in.blocking});
  // Stays nullopt when the config has no integrations section.
  std::optional<std::string> connections_url;
  if (in.config->integrations) connections_url = in.config->integrations->connections_url;
  // The refresh starts from an empty manager, so no server of an earlier session is carried into
  // the snapshot.
  auto op = refresh->refresh(std::make_shared<const dovek_mcp::manager::McpManager>(),
                             dovek_mcp::refresh::TurnIntegrations{organization_of(args, *in.config), connections_url});
  dovek_mcp::manager::McpManager managed = co_await std::move(op);
  co_return mcp::server_snapshot_text(managed.snapshot());
}

}  // namespace

// Connects, makes the one call that the held alternative asks for, and returns the first error
// unchanged, so that run can still read its kind and status code.
std::expected<std::string, PluginError> run_service_command(const velmora_program::PluginsCommand& command,
                                                            const std::string& endpoint, const std::string& token,
                                                            const std::optional<std::string>& organization,
                                                            const rp::ChannelOptions& channel, std::stop_token stop) {
  auto client = rp::connect(organization, endpoint, token, channel);
  if (!client) return std::unexpected(std::move(client.error()));
  const auto& v = command.value;
  // A write, once sent, runs to its end: its outcome is reported and the interruption comes after.
  if (!std::holds_alternative<velmora_program::PluginsCommand::Install>(v) &&
      !std::holds_alternative<velmora_program::PluginsCommand::Uninstall>(v))
    client->stop = std::move(stop);
  // Stays empty when a listing has no records, which is a success and not an error.
  std::string out;
  if (std::holds_alternative<velmora_program::PluginsCommand::Catalog>(v)) {
    auto catalog = rp::catalog(*client);
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    for (const auto& p : catalog->packages) out += plugin_line(p.plugin_id, p.revision, p.installation_generation);
  } else if (std::holds_alternative<velmora_program::PluginsCommand::List>(v)) {
    auto listed = rp::list(*client);
    if (!listed) return std::unexpected(std::move(listed.error()));
    for (const auto& i : *listed) out += plugin_line(i.plugin_id, i.revision, i.generation);
  } else if (const auto* install = std::get_if<velmora_program::PluginsCommand::Install>(&v)) {
    // The line is built from the service's answer, not from the request: an install sent with
    // generation 0 can print generation 1.
    auto installed = rp::install(*client, install->plugin, install->revision, install->generation);
    if (!installed) return std::unexpected(std::move(installed.error()));
    out = plugin_line(installed->plugin_id, installed->revision, installed->generation);
  } else if (const auto* uninstall = std::get_if<velmora_program::PluginsCommand::Uninstall>(&v)) {
    if (auto removed = rp::uninstall(*client, uninstall->plugin, uninstall->generation); !removed)
      return std::unexpected(std::move(removed.error()));
    out = dovek_text::escape_default(uninstall->plugin) + " uninstalled\n";
  } else if (const auto* inspect = std::get_if<velmora_program::PluginsCommand::Inspect>(&v)) {
    auto revision = rp::download::resolve(*client, inspect->plugin);
    if (!revision) return std::unexpected(std::move(revision.error()));
    out = dovek_text::escape_default(revision->manifest.id) + '\t' + dovek_text::escape_default(revision->id) + '\t' +
          std::to_string(revision->files.size()) + " verified resources\n";
  }
  return out;
}

// Both parameters are taken by value, so they live in the coroutine frame across each suspension.
dovek_async::Async<std::expected<std::string, velmora_program::CliError>> run(velmora_program::PluginArgs args,
                                                                              PluginsInputs in) {
  auto refreshing = in.refresher->refresh_if_needed();
  auto stored = co_await std::move(refreshing);
  if (!stored) co_return std::unexpected(velmora_program::CliError(stored.error().to_string()));
  auto account = stored->account_id();
  if (!account) co_return std::unexpected(velmora_program::CliError("login has no stable account identity"));
  if (std::holds_alternative<velmora_program::PluginsCommand::Connections>(args.command.value)) {
    // connections takes args by reference; that holds because this frame stays suspended until the
    // listing is done. in and the account are moved away, so nothing after this branch may run.
    auto listing = connections(args, std::move(in), std::move(*account));
    co_return co_await std::move(listing);
  }
  const std::string endpoint(in.config->resolved_managed_agents_url());
  const auto organization = organization_of(args, *in.config);
  auto call = [&](std::string token) {
    // The inner lambda owns copies of what it needs because it runs on the executor, and it copies
    // the command rather than moving it because call may be made a second time. Only the outer
    // lambda refers to this frame.
    return dovek_async::run_blocking(*in.blocking, [command = args.command, endpoint, token = std::move(token),
                                                    organization, channel = in.channel, stop = in.stop] {
      return run_service_command(command, endpoint, token, organization, channel, stop);
    });
  };
  auto calling = dovek_auth::fresh_token::with_fresh_token(
      stored->access_token, call,
      [](const auto& answer) {
        // The kind is tested before the code, so only a request the service itself refused as
        // Unauthenticated leads to a renewal; a failed connection of another kind does not.
        return !answer && answer.error().kind() == PluginError::Kind::RequestFailed &&
               answer.error().code() == kUnauthenticated;
      },
      [&](std::string refused) {
        // account is still intact here: it is moved from only on the connections path, which has
        // already returned.
        return dovek_auth::fresh_token::renewed_token(*in.refresher, std::move(refused), *account);
      });
  auto called = co_await std::move(calling);
  // There are two layers to unwrap: the outer one fails when no answer was obtained at all, the
  // inner one is the result of run_service_command.
  if (!called) co_return std::unexpected(velmora_program::CliError(called.error().to_string()));
  auto answer = std::move(*called);
  if (!answer) co_return std::unexpected(velmora_program::CliError(answer.error().to_string()));
  co_return std::move(*answer);
}

}  // namespace velmora::cmd::plugins
