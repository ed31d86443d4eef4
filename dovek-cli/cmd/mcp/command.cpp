/*
 * Carries out the list, test, login and logout commands for MCP servers and formats what they
 * print. run picks the operation by the command's kind: list launches the session's servers and
 * prints a snapshot, test refreshes the sign-in of a single server and connects to it, login signs
 * in and then names the account, and logout removes a stored credential without waiting on
 * anything. Failures come back as CliError values for the caller to report. Names, tool texts and
 * crash reasons in the snapshot and tool lines have their control characters escaped or stripped.
 */
#include "dovek-cli/cmd/mcp/command.h"

#include <utility>
#include <variant>

#include "async/awaitable.h"
#include "async/task.h"
#include "config/config.h"
#include "config/mcp.h"
#include "config/paths.h"
#include "config/redaction.h"
#include "dovek-mcp/client/client.h"
#include "dovek-mcp/discovery.h"
#include "dovek-mcp/manager.h"
#include "dovek-runtime/mcp.h"
#include "formats/time.h"
#include "fs/entry.h"
#include "fs/path.h"
#include "log/log.h"
#include "text/terminal.h"
#include "velmora-program/mcp_oauth.h"
#include "velmora-program/standard_output.h"

namespace velmora::cmd::mcp {

namespace {

namespace snap = dovek_mcp::manager_snapshot;
using dovek_config::mcp::ResolvedMcpServerConfig;
using dovek_config::mcp::ResolvedMcpTransport;

constexpr std::string_view kTarget = "velmora::cmd::mcp";

std::string crash_time(std::chrono::system_clock::time_point at) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  int64_t seconds = since / 1'000'000'000;
  int64_t nanos = since % 1'000'000'000;
  // Integer division rounds toward zero, so a time before 1970 can leave a negative remainder,
  // while the timestamp takes unsigned nanoseconds. For -1 ns the division gives 0 s and -1 ns,
  // which becomes -1 s and 999999999 ns.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --seconds;
  }
  auto text = dovek_formats::format_rfc3339(dovek_formats::Timestamp::from_unix(seconds, static_cast<uint32_t>(nanos)));
  // A time that cannot be formatted gets a placeholder, so the rest of the status line is still
  // shown.
  return text ? std::move(*text) : "(clock-skew)";
}

// A text of a server's, or of the service that lists the managed ones, on one status line: its
// controls shown as escapes, so it stays one line and drives no terminal.
std::string shown(std::string_view text) {
  std::string out;
  dovek_text::append_controls_escaped(out, text);
  return out;
}

// A managed connector is shown by its display name with its map key in parentheses; other sources
// show the key alone.
std::string label_of(const std::string& name, const snap::ServerSnapshot& s) {
  if (const auto* m = std::get_if<dovek_config::mcp::McpServerSource::ManagedConnector>(&s.source.value))
    return shown(m->display_name) + " (" + shown(name) + ")";
  return shown(name);
}

std::string_view transport_name(bool url) { return url ? "streamable_http" : "stdio"; }

const std::string* url_of(const ResolvedMcpServerConfig& cfg) {
  const auto* http = std::get_if<ResolvedMcpTransport::StreamableHttp>(&cfg.transport.value);
  return http ? &http->url : nullptr;
}

// Invalid servers are listed too, since they are configured even though they cannot be used. Both
// groups are sorted together, so valid b, d and invalid a, c give "a, b, c, d".
std::string names_of(const dovek_config::mcp::ResolvedMcpServers& resolved) {
  std::vector<std::string> names;
  for (const auto& [name, _] : resolved.servers) names.push_back(name);
  for (const auto& [name, _] : resolved.invalid) names.push_back(name);
  std::sort(names.begin(), names.end());
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
  return joined.empty() ? "(none)" : joined;
}

[[nodiscard]] dovek_async::Async<std::expected<void, velmora_program::CliError>> list(McpInputs in) {
  // Only list and test need the working directory, so its error is raised there and not in run;
  // login and logout work without one.
  if (!in.cwd) co_return std::unexpected(std::move(in.cwd.error()));
  auto launching = dovek_runtime::mcp::launch_session_mcp(*in.paths, *in.config, *in.cwd, std::nullopt,
                                                          dovek_runtime::mcp::McpHost{in.env, in.blocking});
  auto manager = co_await std::move(launching);
  if (!manager) co_return std::unexpected(velmora_program::CliError(manager.error().to_string()));
  velmora_program::standard_output::put(in.out, server_snapshot_text((*manager)->snapshot()));
  co_return std::expected<void, velmora_program::CliError>{};
}

[[nodiscard]] dovek_async::Async<std::expected<void, velmora_program::CliError>> test(std::string server,
                                                                                      McpInputs in) {
  using Failed = std::unexpected<velmora_program::CliError>;
  // The lossy form puts broken entries into invalid and keeps the rest, so one bad server does not
  // stop a test of another.
  auto resolved = in.config->resolve_mcp_servers_lossy_with_config_path(in.paths->config_file(), in.env);
  if (!resolved) co_return Failed(velmora_program::CliError(resolved.error().to_string()));
  // Looked up before servers so that a broken entry reports its own configuration error and not
  // "unknown MCP server".
  if (auto bad = resolved->invalid.find(server); bad != resolved->invalid.end())
    co_return Failed(velmora_program::CliError(bad->second.error));
  auto found = resolved->servers.find(server);
  if (found == resolved->servers.end())
    co_return Failed(velmora_program::CliError("unknown MCP server '" + server + "'. enabled: " + names_of(*resolved)));

  dovek_config::mcp::ResolvedMcpServers selected;
  // Only the requested server is passed on, so no other server's sign-in is refreshed or can fail
  // this test.
  selected.servers.insert(*found);
  auto refreshing =
      dovek_mcp::oauth::refresh(selected, in.paths->root(), in.config->development.auth_issuer, *in.blocking);
  auto prep = co_await std::move(refreshing);
  // needs_login and failed are read before the entry itself, for the refresh may have dropped it
  // from selected; each gives the user a clearer reason than the internal error below.
  if (prep.needs_login.contains(server))
    co_return Failed(velmora_program::CliError("MCP server '" + server +
                                               "' requires authentication; run `velmora mcp login " + server + "`"));
  // A refresh that failed for now is no missing sign-in: say so rather than lose the server.
  if (prep.failed.contains(server))
    co_return Failed(velmora_program::CliError(std::string(dovek_mcp::oauth::kRefreshFailedReason)));
  auto kept = selected.servers.find(server);
  if (kept == selected.servers.end())
    co_return Failed(
        velmora_program::CliError("internal error: selected MCP server '" + server + "' was not retained"));
  // Taken from selected after the refresh and not from found, so any change the refresh made to
  // the entry is used.
  ResolvedMcpServerConfig cfg = kept->second;

  const std::filesystem::path log_dir = in.paths->mcp_log_dir();
  std::error_code ec;
  std::filesystem::create_directories(log_dir, ec);
  if (ec)
    dovek_log::warn(kTarget, "mcp log directory creation failed; per-server stderr capture may be lost",
                    {{"error", ec.message()}, {"path", log_dir.native()}});

  velmora_program::standard_output::put(in.out, "→ connecting '" + server + "'…\n");
  if (!in.cwd) co_return Failed(std::move(in.cwd.error()));
  auto connecting = dovek_mcp::client::connect(server, cfg, log_dir, *in.cwd, in.env, *in.blocking);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return Failed(velmora_program::CliError(connected.error().message()));

  // Null for stdio: it decides both the transport word and whether the URL or the stderr log file
  // is shown.
  const std::string* url = url_of(cfg);
  std::string text = "  connected. " + std::to_string(connected->tools.size()) + " tool(s):\n";
  text += "  capability=" + std::string(dovek_config::mcp_types::to_string(cfg.capability)) +
          " transport=" + std::string(transport_name(url != nullptr)) + "\n";
  for (const auto& tool : connected->tools) text += tool_line(tool.name, tool.description.value_or(""));
  // The URL may carry a user's password or a key in its query.
  if (url) text += "  url → " + dovek_config::redaction::redact_url(*url) + "\n";
  else text += "  stderr → " + (log_dir / (server + ".log")).string() + "\n";
  text += "  approval defaults:\n";
  if (cfg.read_only_tools.empty()) {
    text += "    (all tools execute; plan mode rejects mutations)\n";
  } else {
    std::string names;
    for (const auto& t : cfg.read_only_tools) names += (names.empty() ? "" : ", ") + t;
    text += "    read_only_tools (plan-mode exempt): " + names + "\n";
  }
  velmora_program::standard_output::put(in.out, text);
  connected->client->shutdown();
  co_return std::expected<void, velmora_program::CliError>{};
}

[[nodiscard]] dovek_async::Async<std::expected<void, velmora_program::CliError>> login(
    velmora_program::McpCommand::Login args, McpInputs in) {
  using Failed = std::unexpected<velmora_program::CliError>;
  velmora_program::mcp_oauth::LoginOptions options;
  // If both flags are set, device wins; with neither, the method is left to Auto.
  options.method = args.device    ? velmora_program::mcp_oauth::SignInMethod::Device
                   : args.browser ? velmora_program::mcp_oauth::SignInMethod::Browser
                                  : velmora_program::mcp_oauth::SignInMethod::Auto;
  auto signing_in = velmora_program::mcp_oauth::login(*in.paths, *in.config, args.server, std::move(options), in.env,
                                                      *in.blocking, in.opener);
  auto token = co_await std::move(signing_in);
  if (!token) co_return Failed(std::move(token.error()));
  auto resolved = in.config->resolve_mcp_servers_lossy_with_config_path(in.paths->config_file(), in.env);
  if (!resolved) co_return Failed(velmora_program::CliError(resolved.error().to_string()));
  const std::string& server = args.server;
  auto found = resolved->servers.find(server);
  if (found == resolved->servers.end())
    co_return Failed(velmora_program::CliError("unknown MCP server '" + server + "' (add an `[mcp.servers." + server +
                                               "]` table first)"));
  // The message at the end reads http->oauth->audience, so a missing HTTP transport, OAuth block
  // or audience must stop here first.
  const auto* http = std::get_if<ResolvedMcpTransport::StreamableHttp>(&found->second.transport.value);
  if (!http || !http->oauth || http->oauth->audience.empty())
    co_return Failed(
        velmora_program::CliError("MCP server '" + server +
                                  "' is not configured for OAuth login — set `oauth_audience`, `oauth_client`, and "
                                  "`oauth_scopes` on a `streamable_http` server"));
  // The notice goes to in.err, leaving in.out free of it. The email comes from the token, so
  // terminal controls are stripped.
  velmora_program::standard_output::put(
      in.err, "Logged in to MCP server '" + server + "' as " +
                  dovek_text::strip_terminal_controls(token->email.value_or("(no email claim)")) +
                  " (audience=" + http->oauth->audience + ").\n");
  co_return std::expected<void, velmora_program::CliError>{};
}

// Any safe name can be logged out of, configured or not: a sign-in that is not stored counts as
// removed.
[[nodiscard]] std::expected<void, velmora_program::CliError> logout(const std::string& server, const McpInputs& in) {
  using Failed = std::unexpected<velmora_program::CliError>;
  // Validated before the removal, which takes the name to find the stored credential: a refused
  // name touches nothing.
  if (auto ok = dovek_fs::path::validate_path_component(server, "mcp server name"); !ok)
    return Failed(velmora_program::CliError(ok.error().message()));
  if (auto ok = velmora_program::mcp_oauth::remove_credential(*in.paths, server); !ok) return Failed(ok.error());
  velmora_program::standard_output::put(in.err, "Logged out of MCP server '" + server + "'.\n");
  return {};
}

}  // namespace

// Without a newline, find gives npos and the whole text is kept. "Reads a file.\r\nMore" gives
// "Reads a file." with the carriage return dropped. The result points into the argument and must
// not outlive it.
std::string_view first_line(std::string_view description) {
  std::string_view line = description.substr(0, description.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Controls in the name are escaped and so stay visible, while those in the description are
// removed. The description is cut to its first line beforehand, so the tool takes one line.
std::string tool_line(std::string_view name, std::string_view description) {
  std::string line = "    ";
  dovek_text::append_controls_escaped(line, name);
  line += " — " + dovek_text::strip_terminal_controls(first_line(description)) + "\n";
  return line;
}

// Writes one line for each server in the map's name order, such as "files  ready  tools=3"
// followed by capability and transport. An empty map gives its own line, so the output is never
// blank.
std::string server_snapshot_text(const std::map<std::string, snap::ServerSnapshot>& snapshot) {
  if (snapshot.empty()) return "(no servers)\n";
  std::string out;
  for (const auto& [name, s] : snapshot) {
    out += label_of(name, s);
    const auto& st = s.status.value;
    // A status that matches none of the four branches prints as disabled, so a new kind needs its
    // own branch here.
    if (const auto* running = std::get_if<snap::ServerStatus::Running>(&st))
      out += "  running  tools=" + std::to_string(running->tools);
    else if (const auto* ready = std::get_if<snap::ServerStatus::Ready>(&st))
      out += "  ready  tools=" + std::to_string(ready->tools);
    else if (std::holds_alternative<snap::ServerStatus::LoginRequired>(st)) out += "  login required  tools=0";
    else if (const auto* crashed = std::get_if<snap::ServerStatus::Crashed>(&st))
      out += "  crashed  at=" + crash_time(crashed->at) + "  reason=" + shown(crashed->reason);
    else out += "  disabled  tools=0";
    out += "  capability=" + std::string(dovek_config::mcp_types::to_string(s.capability)) +
           "  transport=" + std::string(dovek_config::mcp_types::to_string(s.transport_kind)) + "\n";
  }
  return out;
}

void print_server_snapshot(const std::map<std::string, snap::ServerSnapshot>& snapshot) {
  velmora_program::standard_output::put(stdout, server_snapshot_text(snapshot));
}

dovek_async::Async<std::expected<void, velmora_program::CliError>> run(velmora_program::McpCommand command,
                                                                       McpInputs in) {
  if (std::holds_alternative<velmora_program::McpCommand::List>(command.value)) {
    auto op = list(std::move(in));
    co_return co_await std::move(op);
  }
  if (auto* t = std::get_if<velmora_program::McpCommand::Test>(&command.value)) {
    auto op = test(std::move(t->server), std::move(in));
    co_return co_await std::move(op);
  }
  if (auto* l = std::get_if<velmora_program::McpCommand::Login>(&command.value)) {
    auto op = login(std::move(*l), std::move(in));
    co_return co_await std::move(op);
  }
  // Logout is the kind left over; std::get throws std::bad_variant_access if a new kind is added
  // without a branch above.
  co_return logout(std::get<velmora_program::McpCommand::Logout>(command.value).server, in);
}

}  // namespace velmora::cmd::mcp
