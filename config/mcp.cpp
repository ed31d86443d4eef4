/*
 * Turns the configured MCP server entries into servers ready to start and sorts them into
 * resolved, invalid and disabled ones. resolve_lossy_with_source walks the entries, checks each
 * name, works out the capability, sets disabled entries aside and passes the rest to resolve_stdio
 * or resolve_http according to their transport. Those two first check that the fields fit the
 * transport, then call the smaller steps that read the environment and return either a value or a
 * message. The first failing step decides the message of its entry, and the other entries go on
 * unaffected.
 */
#include "config/mcp.h"

#include "config/error.h"
#include "formats/json_write.h"
#include "formats/record.h"
#include "formats/url.h"
#include "fs/path.h"
#include "text/ascii.h"
#include "text/debug.h"
#include "text/utf8.h"

namespace dovek_config::mcp {

// std::optional members are listed with opt and all others with def, so changing a member's type
// in the struct means changing its line here too.
constexpr auto describe(dovek_formats::tag_t<McpServerConfig>) {
  using namespace dovek_formats;
  using S = McpServerConfig;
  return record<S>("McpServerConfig", def("enabled", &S::enabled, kSkipIfDefault), def("capability", &S::capability),
                   def("transport", &S::transport), def("command", &S::command), def("args", &S::args),
                   def("env", &S::env), def("env_vars", &S::env_vars, kSkipIfEmpty), opt("url", &S::url),
                   opt("auth_token", &S::auth_token), opt("bearer_token_env_var", &S::bearer_token_env_var),
                   def("headers", &S::headers, kSkipIfEmpty),
                   def("env_http_headers", &S::env_http_headers, kSkipIfEmpty),
                   opt("oauth_audience", &S::oauth_audience), opt("oauth_client", &S::oauth_client),
                   def("oauth_scopes", &S::oauth_scopes, kSkipIfEmpty), def("read_only_tools", &S::read_only_tools),
                   opt("startup_timeout_sec", &S::startup_timeout_sec), opt("tool_timeout_sec", &S::tool_timeout_sec));
}

constexpr auto describe(dovek_formats::tag_t<McpServersConfig>) {
  using namespace dovek_formats;
  return record<McpServersConfig>("McpServersConfig", def("servers", &McpServersConfig::servers));
}

}  // namespace dovek_config::mcp

namespace dovek_config::mcp {

namespace {

// The characters of an HTTP token, as header names need them. Space, colon, control characters and
// bytes from 0x80 up fail, whether plain char is signed or not.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// RFC 9110 field-value bytes, obsolete text included.
bool is_field_value(std::string_view v) {
  for (char ch : v) {
    // Plain char may be signed; without the cast a byte such as 0xC3 would be negative and miss
    // the c >= 0x80 case below.
    unsigned char c = static_cast<unsigned char>(ch);
    // Tab is the one control character let through. CR and LF fail, so a value cannot end its
    // header line and begin another. An empty value passes, since the loop never runs.
    if (c == '\t' || (c >= 0x20 && c <= 0x7E) || c >= 0x80) continue;
    return false;
  }
  return true;
}

// RFC 6749 scope-token characters.
bool is_scope_token(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    // The gaps between the ranges are the double quote (0x22) and the backslash (0x5C). Space
    // (0x20) fails as well, so "read write" must be given as two entries.
    if (c == 0x21 || (c >= 0x23 && c <= 0x5B) || (c >= 0x5D && c <= 0x7E)) continue;
    return false;
  }
  return true;
}

std::string server_prefix(std::string_view server) { return "mcp server " + dovek_text::debug_quoted(server); }

std::string field_prefix(std::string_view server, std::string_view field) {
  return "mcp server " + dovek_text::debug_quoted(server) + ", field " + dovek_text::debug_quoted(field);
}

// An environment variable whose value is valid Unicode; anything else counts as unset.
std::optional<std::string> read_env(std::string_view name, const dovek_env::Environment& env) {
  std::optional<std::string_view> v = env.get(name);
  if (!v || !dovek_text::is_valid_utf8(*v)) return std::nullopt;
  return std::string(*v);
}

// Tells an unset variable from an empty one and treats both as errors, so a successful result is
// never empty. A value that is not valid UTF-8 is reported as not set, because read_env gives
// nothing for it. The message names the variable but not its value.
[[nodiscard]] Step read_env_or_error(std::string_view server, std::string_view field, std::string_view var,
                                     const dovek_env::Environment& env) {
  std::optional<std::string> value = read_env(var, env);
  if (!value)
    return std::unexpected(field_prefix(server, field) + ": environment variable $" + std::string(var) + " not set");
  if (value->empty()) {
    return std::unexpected(field_prefix(server, field) + ": environment variable $" + std::string(var) +
                           " is set but empty");
  }
  return *value;
}

// Matches the bare package or one with a version suffix: "@playwright/mcp@latest" counts,
// "@playwright/mcp-extra" does not.
bool is_playwright_package(std::string_view s) { return s == "@playwright/mcp" || s.starts_with("@playwright/mcp@"); }

// Checks for misplaced fields before it reads the environment, so an entry with both a wrong field
// and an unset variable reports the wrong field.
[[nodiscard]] std::expected<ResolvedMcpTransport, std::string> resolve_stdio(std::string_view name,
                                                                             const McpServerConfig& e,
                                                                             const dovek_env::Environment& env) {
  std::string p = server_prefix(name);
  // Trimming serves only this test; the command is passed on below exactly as written.
  if (dovek_text::trim_white_space(e.command).empty()) return std::unexpected(p + ": command must not be empty");
  if (e.url) return std::unexpected(p + ": url is only valid with transport = \"streamable_http\"");
  if (e.auth_token || e.bearer_token_env_var || e.oauth_audience || e.oauth_client || !e.headers.empty() ||
      !e.env_http_headers.empty() || !e.oauth_scopes.empty()) {
    return std::unexpected(p +
                           ": auth_token, bearer_token_env_var, headers, env_http_headers, and oauth_* are only valid "
                           "with transport = \"streamable_http\"");
  }
  // Command and arguments are copied without expansion; for a stdio server, ${env:...} is replaced
  // only in the values of env.
  ResolvedMcpTransport::Stdio out{e.command, e.args, {}};
  for (const std::string& var : e.env_vars) {
    if (auto ok = validate_env_var_name(name, "env_vars", var); !ok) return std::unexpected(ok.error());
    Step value = lookup_env_var(name, "env_vars", var, env);
    if (!value) return std::unexpected(value.error());
    out.env.insert_or_assign(var, std::move(*value));
  }
  // Runs after env_vars so that an explicit env value replaces an inherited one of the same name.
  // With env_vars = ["PATH"] and env PATH = "/opt:${env:PATH}", the server gets the extended path.
  // A variable listed in env_vars must still be set, even if env replaces it.
  for (const auto& [key, raw] : e.env) {
    Step value = expand_env_refs(raw, name, key, env);
    if (!value) return std::unexpected(value.error());
    out.env.insert_or_assign(key, std::move(*value));
  }
  return ResolvedMcpTransport{std::move(out)};
}

[[nodiscard]] std::expected<ResolvedMcpTransport, std::string> resolve_http(std::string_view name,
                                                                            const McpServerConfig& e,
                                                                            const dovek_env::Environment& env) {
  std::string p = server_prefix(name);
  if (!e.url) return std::unexpected(p + ": url is required when transport = \"streamable_http\"");
  // The parsed form is used for checking only; the result carries the URL text as written.
  auto parsed = dovek_formats::Url::parse(*e.url);
  if (!parsed) {
    return std::unexpected(p + ": invalid streamable_http url " + dovek_text::debug_quoted(*e.url) + ": " +
                           parsed.error().message);
  }
  if (parsed->scheme() != "http" && parsed->scheme() != "https") {
    return std::unexpected(p + ": streamable_http url must use http or https");
  }
  // A command of nothing but white space counts as absent here, just as resolve_stdio treats it as
  // missing.
  if (!dovek_text::trim_white_space(e.command).empty() || !e.args.empty() || !e.env.empty() || !e.env_vars.empty()) {
    return std::unexpected(p + ": command, args, env, and env_vars are only valid with transport = \"stdio\"");
  }
  // Must come before the next check, which needs to know whether OAuth is configured.
  auto oauth = resolve_oauth(name, e);
  if (!oauth) return std::unexpected(oauth.error());
  // Bearer auth and an explicit Authorization header would both supply the same header. The test
  // needs only the field names, so the conflict is reported even when the token's variable is
  // unset.
  if ((e.auth_token || e.bearer_token_env_var || *oauth) && has_authorization_header(e)) {
    return std::unexpected(p +
                           ": set either bearer auth (auth_token, bearer_token_env_var, or oauth_audience) or an "
                           "Authorization header, not both");
  }
  auto token = resolve_bearer_token(name, e, env);
  if (!token) return std::unexpected(token.error());
  // Runs on the resolved token, so it also catches a prefix that came from a variable. The seven
  // characters include the space: "bearer abc" is refused, "bearerabc" is accepted.
  if (*token && token->value().size() >= 7 &&
      dovek_text::iequals_ascii(std::string_view(**token).substr(0, 7), "bearer ")) {
    return std::unexpected(p +
                           ": auth_token is the bare token \u2014 omit the \"Bearer \" prefix (it is added "
                           "automatically)");
  }
  ResolvedMcpTransport::StreamableHttp out{*e.url, std::move(*token), {}, std::move(*oauth)};
  // One set serves both loops below, so "X-Key" in headers and "x-key" in env_http_headers
  // collide. The maps themselves compare names with case and would keep both.
  std::set<std::string> seen;
  for (const auto& [header, raw] : e.headers) {
    if (auto ok = check_header_name(name, header, seen); !ok) return std::unexpected(ok.error());
    Step value = resolve_header_value(name, header, raw, env);
    if (!value) return std::unexpected(value.error());
    out.headers.insert_or_assign(header, std::move(*value));
  }
  for (const auto& [header, var] : e.env_http_headers) {
    if (auto ok = check_header_name(name, header, seen); !ok) return std::unexpected(ok.error());
    Step value = resolve_env_header_value(name, header, var, env);
    if (!value) return std::unexpected(value.error());
    out.headers.insert_or_assign(header, std::move(*value));
  }
  return ResolvedMcpTransport{std::move(out)};
}

}  // namespace

ResolvedMcpServers::ResolvedMcpServers() = default;
ResolvedMcpServers::ResolvedMcpServers(const ResolvedMcpServers&) = default;
ResolvedMcpServers::ResolvedMcpServers(ResolvedMcpServers&&) noexcept = default;
ResolvedMcpServers& ResolvedMcpServers::operator=(const ResolvedMcpServers&) = default;
ResolvedMcpServers& ResolvedMcpServers::operator=(ResolvedMcpServers&&) noexcept = default;
ResolvedMcpServers::~ResolvedMcpServers() = default;
bool operator==(const ResolvedMcpServers&, const ResolvedMcpServers&) = default;

std::string_view server_name(BuiltinBrowserServer kind) {
  switch (kind) {
    case BuiltinBrowserServer::Pelko:
      return "pelko";
    case BuiltinBrowserServer::Chrome:
      return "chrome";
    case BuiltinBrowserServer::Playwright:
      return "playwright";
  }
  // Reached only for a value outside the three enumerators.
  return "";
}

// Replaces each ${env:NAME} in a single pass from left to right. Inserted values are not scanned
// again: if X holds "${env:Y}", then "a${env:X}b" becomes "a${env:Y}b". Text without the marker,
// such as "${HOME}" or an empty string, comes back unchanged.
Step expand_env_refs(std::string_view value, std::string_view server, std::string_view field,
                     const dovek_env::Environment& env) {
  static constexpr std::string_view kMarker = "${env:";
  std::string out;
  std::string_view rest = value;
  while (true) {
    size_t at = rest.find(kMarker);
    if (at == std::string_view::npos) {
      out.append(rest);
      return out;
    }
    out.append(rest.substr(0, at));
    // For "Bearer ${env:TOK}" the marker is at 7, the name begins at 13 and the closing brace is
    // at 16, which leaves "TOK" as the name and an empty rest.
    size_t name_begin = at + kMarker.size();
    size_t close = rest.find('}', name_begin);
    if (close == std::string_view::npos) {
      return std::unexpected(field_prefix(server, field) + ": unterminated ${env:...} reference");
    }
    std::string_view var = rest.substr(name_begin, close - name_begin);
    if (var.empty()) return std::unexpected(field_prefix(server, field) + ": empty variable name in ${env:}");
    Step v = read_env_or_error(server, field, var, env);
    if (!v) return v;
    out.append(*v);
    // When the brace was the last character, close + 1 equals the size; substr allows that and
    // returns an empty view, which ends the loop on the next round.
    rest = rest.substr(close + 1);
  }
}

std::expected<void, std::string> validate_env_var_name(std::string_view server, std::string_view field,
                                                       std::string_view var) {
  if (var.empty())
    return std::unexpected(field_prefix(server, field) + ": environment variable name must not be empty");
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  // Reading var[0] relies on the check for an empty name above. "_A1" passes, "1A" fails here, and
  // "A-B" fails at index 1, where the loop stops.
  bool ok = alpha(var[0]);
  for (size_t i = 1; ok && i < var.size(); ++i) ok = alpha(var[i]) || (var[i] >= '0' && var[i] <= '9');
  if (!ok) {
    return std::unexpected(field_prefix(server, field) + ": invalid environment variable name " +
                           dovek_text::debug_quoted(var) + "; allowed: [A-Za-z_][A-Za-z0-9_]*");
  }
  return {};
}

// Does not check the form of the name; resolve_stdio and resolve_env_header_value call
// validate_env_var_name first.
Step lookup_env_var(std::string_view server, std::string_view field, std::string_view var,
                    const dovek_env::Environment& env) {
  return read_env_or_error(server, field, var, env);
}

// Expands first and checks afterwards, so characters brought in by a variable are checked too. A
// literal empty text passes, whereas a referenced variable that is empty fails during expansion.
Step resolve_header_value(std::string_view server, std::string_view field, std::string_view raw,
                          const dovek_env::Environment& env) {
  Step value = expand_env_refs(raw, server, field, env);
  if (!value) return value;
  // The message names the field and leaves out the value, which may hold a resolved secret.
  if (!is_field_value(*value))
    return std::unexpected(server_prefix(server) + ": " + dovek_text::debug_quoted(field) +
                           " has an invalid header value");
  return value;
}

// Here the configuration gives the variable's name, not a text with references. The variable's
// value is taken literally, so a ${env:...} inside it is not expanded.
Step resolve_env_header_value(std::string_view server, std::string_view field, std::string_view var,
                              const dovek_env::Environment& env) {
  if (auto ok = validate_env_var_name(server, field, var); !ok) return std::unexpected(ok.error());
  Step value = lookup_env_var(server, field, var, env);
  if (!value) return value;
  if (!is_field_value(*value))
    return std::unexpected(server_prefix(server) + ": " + dovek_text::debug_quoted(field) +
                           " has an invalid header value");
  return value;
}

// Records a name in `seen` only once it has passed the other checks. The caller must pass the same
// set for all headers of one server and a fresh one for the next.
std::expected<void, std::string> check_header_name(std::string_view server, std::string_view header,
                                                   std::set<std::string>& seen) {
  bool token = !header.empty();
  for (char c : header) token = token && is_tchar(c);
  if (!token) {
    return std::unexpected(server_prefix(server) + ": invalid header name " + dovek_text::debug_quoted(header) +
                           ": invalid HTTP header name");
  }
  if (dovek_text::iequals_ascii(header, "mcp-session-id") || dovek_text::iequals_ascii(header, "last-event-id") ||
      dovek_text::iequals_ascii(header, "accept")) {
    return std::unexpected(server_prefix(server) + ": header " + dovek_text::debug_quoted(header) +
                           " is reserved by the MCP transport and cannot be set");
  }
  // The insertion is both test and record: "X-Key" and "x-key" both become "x-key", so the second
  // one is not inserted and is reported.
  if (!seen.insert(dovek_text::to_ascii_lower(header)).second) {
    return std::unexpected(server_prefix(server) + ": duplicate header " + dovek_text::debug_quoted(header) +
                           " (header names are case-insensitive)");
  }
  return {};
}

// Has three outcomes: an error, a token, or success with an empty optional when no token is
// configured. Callers therefore test the expected first and the optional inside it second.
std::expected<std::optional<std::string>, std::string> resolve_bearer_token(std::string_view server,
                                                                            const McpServerConfig& e,
                                                                            const dovek_env::Environment& env) {
  if (!e.auth_token && !e.bearer_token_env_var) return std::nullopt;
  if (e.auth_token && e.bearer_token_env_var) {
    return std::unexpected(server_prefix(server) + ": set either auth_token or bearer_token_env_var, not both");
  }
  // Exactly one of the two fields is set at this point, so either dereference is valid. auth_token
  // may contain ${env:...} references; the other field is a variable name.
  Step value = e.auth_token ? resolve_header_value(server, "auth_token", *e.auth_token, env)
                            : resolve_env_header_value(server, "bearer_token_env_var", *e.bearer_token_env_var, env);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::string>(std::move(*value));
}

// Accepts either all three OAuth settings or none; none gives success with an empty optional. It
// takes no environment, as these settings are copied without expansion.
std::expected<std::optional<ResolvedMcpOAuth>, std::string> resolve_oauth(std::string_view server,
                                                                          const McpServerConfig& e) {
  std::string p = server_prefix(server);
  const std::string together = p + ": oauth_audience, oauth_client, and non-empty oauth_scopes must be set together";
  if (!e.oauth_client) {
    // Without a client, the absence of both other settings means OAuth is not in use; a leftover
    // audience or scope means it is half configured.
    if (!e.oauth_audience && e.oauth_scopes.empty()) return std::nullopt;
    return std::unexpected(together);
  }
  if (!e.oauth_audience || e.oauth_scopes.empty()) return std::unexpected(together);
  if (e.auth_token) return std::unexpected(p + ": set either auth_token or oauth_audience, not both");
  if (e.bearer_token_env_var)
    return std::unexpected(p + ": set either bearer_token_env_var or oauth_audience, not both");
  // White space alone counts as empty, but accepted values are stored untrimmed.
  if (dovek_text::trim_white_space(*e.oauth_audience).empty() ||
      dovek_text::trim_white_space(*e.oauth_client).empty()) {
    return std::unexpected(p + ": oauth_audience and oauth_client must be non-empty");
  }
  for (const std::string& scope : e.oauth_scopes) {
    if (!is_scope_token(scope))
      return std::unexpected(p + ": oauth_scopes entries must be non-empty OAuth scope tokens");
  }
  return std::optional<ResolvedMcpOAuth>(ResolvedMcpOAuth{*e.oauth_audience, *e.oauth_client, e.oauth_scopes});
}

// Scans every key instead of looking one up, because the maps compare with case and
// "AUTHORIZATION" must be found too.
bool has_authorization_header(const McpServerConfig& e) {
  for (const auto& [k, v] : e.headers) {
    if (dovek_text::iequals_ascii(k, "authorization")) return true;
  }
  for (const auto& [k, v] : e.env_http_headers) {
    if (dovek_text::iequals_ascii(k, "authorization")) return true;
  }
  return false;
}

// Ignores case and treats hyphens as underscores: "Playwright-Edge" becomes "playwright_edge" and
// matches, while "playwright2" does not.
bool is_playwright_name(std::string_view name) {
  std::string n = dovek_text::to_ascii_lower(name);
  for (char& c : n) {
    if (c == '-') c = '_';
  }
  return n == "playwright" || n.starts_with("playwright_");
}

// Must cope with incomplete entries, since it also describes invalid ones; an HTTP summary may
// lack its URL. It reads no variables, and it reports tokens, headers and OAuth settings only as
// flags.
McpTransportSummary transport_summary(const McpServerConfig& e) {
  if (e.transport == McpServerTransport::stdio) return {McpTransportSummary::Stdio{e.command, e.args}};
  McpTransportSummary::StreamableHttp s;
  s.url = e.url;
  s.has_headers = !e.headers.empty() || !e.env_http_headers.empty();
  // Any configured header counts as authentication here, whatever its name, so has_headers has to
  // be set first. OAuth is reported by its own flag.
  s.auth_configured = e.auth_token || e.bearer_token_env_var || s.has_headers;
  s.oauth_configured = e.oauth_audience || e.oauth_client || !e.oauth_scopes.empty();
  return {s};
}

// A configured `generic` does not switch detection off: it is also the default, so the two cases
// look the same here.
McpServerCapability effective_capability(std::string_view name, const McpServerConfig& e) {
  if (e.capability == McpServerCapability::browser || is_playwright_name(name)) return McpServerCapability::browser;
  if (e.transport == McpServerTransport::stdio) {
    if (is_playwright_package(e.command)) return McpServerCapability::browser;
    // The package is often an argument of a launcher, as in `npx @playwright/mcp@latest`, so
    // checking the command alone would miss it.
    for (const std::string& a : e.args) {
      if (is_playwright_package(a)) return McpServerCapability::browser;
    }
  }
  return McpServerCapability::generic;
}

std::expected<ResolvedMcpServers, error::ConfigError> McpServersConfig::resolve_lossy_with_source(
    const McpServerSource& source, const dovek_env::Environment& env) const {
  ResolvedMcpServers out;
  for (const auto& [name, e] : servers) {
    // A bad name returns at once and drops what was gathered so far. Disabled entries are not
    // exempt, as this runs before `enabled` is read.
    if (auto ok = dovek_fs::path::validate_path_component(name, "mcp server name"); !ok) {
      return std::unexpected(error::ConfigError::message("mcp server name " + dovek_text::debug_quoted(name) + ": " +
                                                         ok.error().message()));
    }
    // With "__" allowed, server "a__b" with tool "c" and server "a" with tool "b__c" would share
    // the wire name mcp__a__b__c.
    if (name.find("__") != std::string::npos) {
      return std::unexpected(error::ConfigError::message(
          "mcp server name " + dovek_text::debug_quoted(name) +
          ": must not contain '__' (reserved as the wire-name separator in mcp__server__tool)"));
    }
    McpServerCapability capability = effective_capability(name, e);
    // Set aside before any resolution, so a disabled entry may refer to unset variables or have
    // conflicting fields without being reported as invalid.
    if (!e.enabled) {
      out.disabled.emplace(name, DisabledMcpServer{.read_only_tools = e.read_only_tools,
                                                   .summary = transport_summary(e),
                                                   .source = source,
                                                   .capability = capability,
                                                   .transport = e.transport});
      continue;
    }
    auto transport =
        e.transport == McpServerTransport::stdio ? resolve_stdio(name, e, env) : resolve_http(name, e, env);
    if (!transport) {
      // The steps return bare messages; wrapping them in a ConfigError adds the "config error: "
      // prefix to the stored text.
      out.invalid.emplace(name, InvalidMcpServer{.error = error::ConfigError::message(transport.error()).to_string(),
                                                 .read_only_tools = e.read_only_tools,
                                                 .summary = transport_summary(e),
                                                 .source = source,
                                                 .capability = capability,
                                                 .transport = e.transport});
      continue;
    }
    // Names are unique keys of the source map and each entry reaches a single emplace, so no
    // insertion here can be dropped as a duplicate.
    out.servers.emplace(name, ResolvedMcpServerConfig{.startup_timeout_sec = e.startup_timeout_sec,
                                                      .tool_timeout_sec = e.tool_timeout_sec,
                                                      .read_only_tools = e.read_only_tools,
                                                      .transport = std::move(*transport),
                                                      .source = source,
                                                      .capability = capability});
  }
  return out;
}

}  // namespace dovek_config::mcp

// Placed outside the namespace, hence the fully qualified names, and after the describe overloads,
// whose return types are deduced from their bodies.
DOVEK_DEFINE_RECORD_CODEC(dovek_config::mcp::McpServerConfig);
DOVEK_DEFINE_RECORD_CODEC(dovek_config::mcp::McpServersConfig);
