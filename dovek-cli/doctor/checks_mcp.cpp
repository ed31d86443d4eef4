// The MCP, memory and computer-use checks of the second stage.

#include "config/config.h"
#include "config/paths.h"
#include "config/redaction.h"
#include "desktop/bundle.h"
#include "dovek-cli/doctor/checks.h"
#include "dovek-mcp/stdio_launch.h"
#include "env/environment.h"
#include "formats/record.h"
#include "formats/time.h"
#include "fs/path.h"
#include "memory/identity.h"
#include "memory/scope.h"
#include "memory/store.h"
#include "memory/store/status.h"

namespace velmora::cmd::doctor {
namespace {

namespace redaction = dovek_config::redaction;
using dovek_config::Config;

// A value holding an environment reference anywhere is not literal, so "Bearer ${env:TOKEN}"
// passes while "Bearer abc" counts as written into the config.
bool literal(std::string_view value) { return value.find("${env:") == std::string_view::npos; }

// UTC in RFC 3339 form.
std::string utc_time(int64_t seconds) {
  // An unrepresentable time becomes a fixed text, so a damaged record cannot make the memory check
  // fail.
  auto t = dovek_formats::format_rfc3339(dovek_formats::Timestamp::from_unix(seconds));
  return t ? *t : std::string("invalid timestamp");
}

}  // namespace

// Takes the server and field names but not the value, so the secret cannot reach the report
// through this issue. The server name is written as JSON, which quotes it and escapes unusual
// characters.
Issue inline_secret_issue(std::string_view server, std::string_view field, std::string_view remedy) {
  Issue i = issue(Status::Warning,
                  "MCP server " + dovek_formats::to_json(std::string(server)) + " stores a likely secret inline",
                  std::nullopt, std::string(remedy));
  i.fields.push_back("field: " + std::string(field));
  return i;
}

// Goes over the servers twice. The config as written is searched for inline secrets, where
// references can still be told from literal text; the resolved form then gives transports,
// commands and URLs. A failed resolution therefore does not suppress the secret warnings.
Check check_mcp(const Context& ctx, const Config& config) {
  auto started = Clock::now();
  Details details;
  Issues issues;
  // Without a known working directory, "." stands in, so the command lookup below still has a base
  // to work with.
  std::filesystem::path cwd = ctx.cwd.value_or(".");
  if (config.mcp) {
    for (const auto& [name, entry] : config.mcp->servers) {
      // This field is a credential by definition and needs no test of its name. Headers and
      // variables are reported only when their name looks secret, as most values there may be
      // harmless. One server can raise several issues.
      if (entry.auth_token && literal(*entry.auth_token))
        issues.push_back(inline_secret_issue(name, "auth_token", "set bearer_token_env_var instead"));
      for (const auto& [header, value] : entry.headers)
        if (redaction::is_secret_key_name(header) && literal(value))
          issues.push_back(inline_secret_issue(name, "headers." + header, "move the value to env_http_headers"));
      for (const auto& [var, value] : entry.env)
        if (redaction::is_secret_key_name(var) && literal(value))
          issues.push_back(inline_secret_issue(name, "env." + var, "move the value to env_vars"));
    }
  }
  auto resolved = config.resolve_mcp_servers_lossy(*ctx.env);
  if (!resolved) {
    issues.push_back(issue(Status::Fail, "MCP config failed validation",
                           redaction::redact_value(resolved.error().to_string()),
                           "fix the [mcp.servers.*] entry in ~/.velmora/config.toml"));
  } else if (resolved->servers.empty() && resolved->invalid.empty()) {
    // Requires both lists to be empty. If every server is invalid, the warnings below appear
    // instead of this line.
    details.push_back("servers: none");
  } else {
    const auto log_dir = ctx.paths->mcp_log_dir();
    for (const auto& [name, server] : resolved->servers) {
      using dovek_config::mcp::ResolvedMcpTransport;
      bool is_stdio = std::holds_alternative<ResolvedMcpTransport::Stdio>(server.transport.value);
      details.push_back(name + ": capability=" + std::string(dovek_config::mcp_types::to_string(server.capability)) +
                        " transport=" + (is_stdio ? "stdio" : "streamable_http") +
                        " log=" + dovek_fs::path::path_to_text(log_dir / (name + ".log")));
      // Anything that is not stdio is taken as streamable HTTP by the other branch, whose std::get
      // throws on a different alternative. A new transport needs its own branch here and in the
      // label above.
      if (const auto* stdio = std::get_if<ResolvedMcpTransport::Stdio>(&server.transport.value)) {
        std::string keys;
        // Lists variable names without their values, separated by commas: two variables A and B
        // give "A,B".
        for (const auto& [k, v] : stdio->env) keys += (keys.empty() ? "" : ",") + k;
        // Arguments are given as a count, since their text may hold secrets.
        details.push_back(name + ": command=" + stdio->command + " args=" + std::to_string(stdio->args.size()) +
                          " env_keys=" + keys);
        // The lookup gets the server's own variables as well as the process environment. A command
        // that is not found is a warning, so one uninstalled server does not fail the check.
        if (!dovek_mcp::stdio_launch::resolve_command(stdio->command, stdio->env, cwd, *ctx.env))
          issues.push_back(issue(Status::Warning, "MCP server '" + name + "' command was not found", stdio->command,
                                 "install the command or update the MCP server config"));
      } else {
        const auto& http = std::get<ResolvedMcpTransport::StreamableHttp>(server.transport.value);
        details.push_back(name + ": url=" + redaction::redact_url(http.url) +
                          " oauth_configured=" + (http.oauth ? "true" : "false"));
      }
    }
    for (const auto& [name, bad] : resolved->invalid)
      issues.push_back(issue(Status::Warning, "MCP server '" + name + "' config is unavailable",
                             redaction::redact_value(bad.error),
                             "fix the MCP server config and rerun `velmora doctor`"));
  }
  return derived_check("velmora.mcp", "mcp", "MCP config inspected without handshakes", std::move(details),
                       std::move(issues), std::nullopt, started);
}

// Reports the two switches first, then reads the store for its counts and last failure. A store
// that cannot be read gives a warning and a summary made of "unavailable" parts.
Check check_memory(const Context& ctx, const Config& config, bool no_memory) {
  auto started = Clock::now();
  // Both switches default to on: a missing memory section or a missing value counts as true. The
  // command-line option overrides the config for both.
  bool use = !no_memory && (!config.memory || config.memory->use_memories.value_or(true));
  bool generate = !no_memory && (!config.memory || config.memory->generate_memories.value_or(true));
  Details details{std::string("use_memories: ") + (use ? "true" : "false"),
                  std::string("generate_memories: ") + (generate ? "true" : "false")};
  // Returns before the project lookup and the store, so switched-off memory costs no Git call and
  // cannot raise a warning.
  if (no_memory)
    return make_check("velmora.memory", "memory", Status::Ok, "memory use off, generation off; disabled by --no-memory",
                      std::move(details), {}, std::nullopt, started);
  namespace status = dovek_memory::store::status;
  std::optional<dovek_memory::identity::ProjectMemoryIdentity> project;
  // Git has the probes' time: one that does not answer leaves the directory without a project.
  if (ctx.cwd) project = dovek_memory::identity::ProjectMemoryIdentity::resolve_within(*ctx.cwd, kProbeTimeout);
  // Only read: opening the store creates nothing.
  const dovek_memory::store::MemoryStore store(*ctx.paths, std::move(project), /*explicit_writes=*/false);
  auto snapshot = status::status_snapshot(store);
  Issues issues;
  std::string state;
  // The snapshot is dereferenced throughout the other branch, so this test must come first.
  if (!snapshot) {
    issues.push_back(issue(Status::Warning, "memory status could not be read", "memory",
                           "inspect ~/.velmora/memories permissions and malformed files"));
    state = "project unavailable, pending unavailable, last consolidation unavailable, last error memory";
  } else {
    const auto& global = snapshot->global;
    const auto& scoped = snapshot->project;
    // Stays "unavailable" both when the snapshot has no project and when the project's key cannot
    // be obtained.
    std::string scope_text = "unavailable";
    if (scoped)
      if (auto key = store.scope_key(dovek_memory::MemoryScope::Project)) scope_text = std::move(*key);
    details.push_back("project_scope: " + scope_text);
    // The learning counts come from one scope, the project if there is one and otherwise the
    // global store. They are not added up, unlike the pending candidates below.
    const auto& l = scoped ? scoped->learning : global.learning;
    details.push_back("learning: " + std::to_string(l.ineligible_ranges) + " ineligible ranges, " +
                      std::to_string(l.abstentions) + " abstentions, " + std::to_string(l.rejected_candidates) +
                      " rejected candidates, " + std::to_string(l.published_accounts) + " published task accounts, " +
                      std::to_string(l.failed_attempts) + " failed attempts");
    uint64_t pending = global.pending_candidates;
    // Tells that the count was cut short. It is enough for one scope to be truncated for the sum
    // to become a lower bound.
    bool lower_bound = global.pending_truncated;
    if (scoped) {
      // Adds the two counts but stops at the maximum instead of wrapping: 3 and 4 give 7, while
      // UINT64_MAX - 2 and 5 give UINT64_MAX.
      pending = pending > UINT64_MAX - scoped->pending_candidates ? UINT64_MAX : pending + scoped->pending_candidates;
      lower_bound = lower_bound || scoped->pending_truncated;
    }
    const std::string pending_text = (lower_bound ? "at least " : "") + std::to_string(pending);
    details.push_back("pending_candidates: " + pending_text);
    std::optional<int64_t> last = global.last_consolidated_at;
    // Keeps the later of the two times. A project time is also taken when there is no global one,
    // and that test comes first so an empty value is not dereferenced.
    if (scoped && scoped->last_consolidated_at && (!last || *scoped->last_consolidated_at > *last))
      last = scoped->last_consolidated_at;
    // An unknown state wins over any time found. "not yet" therefore means the history was known
    // and held no consolidation.
    const std::string consolidation = !snapshot->last_consolidation_known ? "unknown"
                                      : last                              ? utc_time(*last)
                                                                          : "not yet";
    details.push_back("last_consolidation: " + consolidation);
    std::string last_error;
    // Keeps three cases apart: the failure state is unknown, a failure is active, or there is
    // none. Only an active failure raises a warning.
    if (!snapshot->last_error_known) {
      details.push_back("last_error_state: unknown");
      last_error = "unknown";
    } else if (auto failure = snapshot->active_failure()) {
      const std::string operation =
          failure->operation == status::MemoryOperation::Consolidation ? "consolidation" : "extraction";
      const std::string scope(dovek_memory::scope_name(failure->scope));
      const std::string at = utc_time(failure->occurred_at);
      details.push_back("last_error_state: active");
      details.push_back("last_error_operation: " + operation);
      details.push_back("last_error_scope: " + scope);
      details.push_back("last_error_category: " + std::string(failure->category));
      details.push_back("last_error_at: " + at);
      // Combines operation, scope, category and time in one text that serves both the issue and
      // the summary, in the form "active extraction/scope category at time".
      last_error = "active " + operation + "/" + scope + " " + std::string(failure->category) + " at " + at;
      issues.push_back(issue(Status::Warning, "memory background work last failed", last_error,
                             "inspect ~/.velmora/logs/velmora.log.* for operation metadata"));
    } else {
      details.push_back("last_error_state: none");
      details.push_back("last_error_category: none");
      last_error = "none";
    }
    // With 7 pending in a truncated count and no consolidation so far, this reads "project
    // available, at least 7 pending, last consolidation not yet, last error none".
    state = std::string("project ") + (scoped ? "available" : "unavailable") + ", " + pending_text +
            " pending, last consolidation " + consolidation + ", last error " + last_error;
  }
  return derived_check(
      "velmora.memory", "memory",
      std::string("memory use ") + (use ? "on" : "off") + ", generation " + (generate ? "on" : "off") + "; " + state,
      std::move(details), std::move(issues), std::nullopt, started);
}

// Checks that the bundled engine is there and verifies, without using the desktop. Every result is
// Ok or a warning, so this check does not report a failure.
Check check_computer(const Context&, const Config& config) {
  auto started = Clock::now();
  Details details{"Shared daemon requires a local interactive turn and local desktop consent",
                  "Discovery only; no screenshot or input was performed"};
  // Returns before the bundle is looked for, so a missing engine is no concern while the feature
  // is off.
  if (!config.computer.enabled)
    return make_check("velmora.computer", "computer", Status::Ok, "Computer use disabled in configuration",
                      std::move(details), {}, std::nullopt, started);
  auto engine = dovek_desktop::bundle::engine_dir();
  // Carries a failed directory lookup over as a failed verification, so the single test below
  // covers both and can show either message.
  auto verified = engine ? dovek_desktop::bundle::verify_engine(*engine) : std::unexpected(engine.error());
  if (!verified)
    return make_check("velmora.computer", "computer", Status::Warning,
                      "Computer use enabled but desktop capabilities unavailable", std::move(details),
                      {issue(Status::Warning, redaction::redact_value(verified.error().message()))}, std::nullopt,
                      started);
  return make_check("velmora.computer", "computer", Status::Ok,
                    "Bundled Node REPL and native computer-use SDK verified; permissions and interaction not exercised",
                    std::move(details), {}, std::nullopt, started);
}

}  // namespace velmora::cmd::doctor
