/*
 * Runs resolve_lossy_with_source over small server tables built in memory and checks whether
 * entries end up resolved, disabled or invalid, and with what content. The builders stdio() and
 * http() return entries that resolve as they stand, and with() changes a copy of one, so a case
 * shows just the fields that matter to it. Most tests go through resolve(), which expects the call
 * as a whole to succeed; entry_error() builds on it and reduces a one-entry table to its error
 * text. Variables are handed over in an Environment that the test fills, so the expected values
 * can be read off next to it.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "config/mcp.h"
#include "env/environment.h"

namespace dovek_config::mcp {
namespace {

using dovek_env::Environment;

// ---------------------------------------------------------------------------------------------
// Resolution

const McpServerSource kSource{McpServerSource::ConfigFile{"/home/u/.velmora/config.toml"}};

// A failed call is recorded as a test failure and then replaced by an empty result, so callers
// never dereference an error. The test keeps running after that, which is why callers assert that
// a key is present before they read it with at(). Not usable where the call itself is meant to
// fail.
ResolvedMcpServers resolve(std::map<std::string, McpServerConfig> servers, const Environment& env = {}) {
  auto r = McpServersConfig{std::move(servers)}.resolve_lossy_with_source(kSource, env);
  EXPECT_TRUE(r) << r.error().to_string();
  return r ? *r : ResolvedMcpServers{};
}

// The error of a single entry named "s", or "" when it resolved.
std::string entry_error(const McpServerConfig& entry, const Environment& env = {}) {
  // The table is resolved into a local, and the error string is returned by value, so it outlives
  // that local.
  ResolvedMcpServers r = resolve({{"s", entry}}, env);
  if (r.invalid.contains("s")) return r.invalid.at("s").error;
  // An entry that is neither invalid nor resolved, such as a disabled one, fails here instead of
  // passing as "" and looking like a success.
  EXPECT_TRUE(r.servers.contains("s"));
  return "";
}

// Leaves transport at its default, which is stdio. The non-empty command is what makes the entry
// valid: stdio("") is the shortest way to get an invalid one.
McpServerConfig stdio(std::string command = "run") {
  McpServerConfig e;
  e.command = std::move(command);
  return e;
}

// The url is optional because absent and empty are different mistakes: nullopt gives "url is
// required", while "" reaches the URL parser and gives "relative URL without a base".
McpServerConfig http(std::optional<std::string> url = "https://mcp.example/x") {
  McpServerConfig e;
  e.transport = McpServerTransport::streamable_http;
  e.url = std::move(url);
  return e;
}

// Takes the entry by value and lets f edit that copy through a reference. The caller's entry stays
// as it was, so one base entry can serve both as itself and as a changed variant in the same
// table.
template <class F>
McpServerConfig with(McpServerConfig e, F f) {
  f(e);
  return e;
}

// Equality with a default result covers the four maps at once, so an entry turning up in any of
// them would fail the test.
TEST(McpResolve, EmptyTableGivesFourEmptyMaps) { EXPECT_EQ(resolve({}), ResolvedMcpServers{}); }

// A bad name is an error of the whole table, not of one entry, so the call returns an error and no
// maps. The double underscore is refused because it separates the parts of a wire name:
// mcp__a__b__t could mean tool b__t of server a, or tool t of server a__b.
TEST(McpResolve, BadNamesFailTheWholeCall) {
  struct Case {
    const char* name;
    const char* message;
  };
  const Case cases[] = {
      {"my.server",
       "config error: mcp server name \"my.server\": mcp server name contains disallowed character '.'; allowed: "
       "[A-Za-z0-9_-]"},
      {"", "config error: mcp server name \"\": mcp server name must not be empty"},
      {"a__b",
       "config error: mcp server name \"a__b\": must not contain '__' (reserved as the wire-name separator in "
       "mcp__server__tool)"},
  };
  for (const Case& c : cases) {
    // A valid neighbour and a disabled bad entry do not save the call.
    McpServersConfig cfg{{{"good", stdio()}, {c.name, with(stdio(), [](auto& e) { e.enabled = false; })}}};
    // Calls the method directly, since resolve() would count the expected error as a test failure.
    auto r = cfg.resolve_lossy_with_source(kSource, {});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.message);
  }
  // Counter-checks for the name rule: a plain name, a single underscore inside or in front, and a
  // lone hyphen are accepted. It takes two underscores in a row to be refused.
  EXPECT_EQ(entry_error(stdio()), "");
  EXPECT_TRUE(resolve({{"a_b", stdio()}, {"_a", stdio()}, {"-", stdio()}}).servers.size() == 3);
}

// One entry for each of three outcomes. "a" has no url and would be invalid if it were enabled, so
// its place in disabled shows that the enabled flag is decided before the fields are checked. "B"
// is enabled with an empty command and becomes invalid, without harming its neighbour "a-b".
TEST(McpResolve, VisitsNamesInByteOrderAndSortsThemIntoOneMap) {
  ResolvedMcpServers r = resolve(
      {{"a-b", stdio()}, {"a", with(http(std::nullopt), [](auto& e) { e.enabled = false; })}, {"B", stdio("")}});
  ASSERT_EQ(r.servers.size(), 1u);
  EXPECT_TRUE(r.servers.contains("a-b"));
  ASSERT_TRUE(r.disabled.contains("a"));
  // The default summary has no url and no flag set, matching an entry that names nothing but its
  // transport.
  EXPECT_EQ(r.disabled.at("a").summary, (McpTransportSummary{McpTransportSummary::StreamableHttp{}}));
  EXPECT_EQ(r.disabled.at("a").transport, McpServerTransport::streamable_http);
  EXPECT_EQ(r.disabled.at("a").source, kSource);
  ASSERT_TRUE(r.invalid.contains("B"));
  EXPECT_TRUE(r.managed.empty());
}

// Shows which stdio fields expand ${env:NAME} and how the two sources of child variables merge.
// The expected transport at the end is the full result, so an extra or missing variable fails too.
TEST(McpResolve, StdioEntryResolves) {
  const Environment env({{"HOME", "/home/u"}, {"MCP_TEST_FOO", "from-env"}}, std::nullopt);
  // The spaces survive into the resolved command. Blank space matters for the emptiness check but
  // is not trimmed from the value.
  McpServerConfig e = stdio("  npx  ");
  // The reference in args comes out unchanged: expansion applies to the values of env, not to
  // arguments.
  e.args = {"-y", "${env:HOME}"};
  // HOME is listed here and also set in env below. The expected result has "literal", so an
  // explicit env value wins over one copied from the environment.
  e.env_vars = {"MCP_TEST_FOO", "HOME"};
  // P shows a reference inside other text: "a-${env:HOME}-b" becomes "a-/home/u-b". Q collects
  // look-alikes that stay as written: $HOME, ${HOME}, a lone $ and the upper-case ${ENV:HOME}. The
  // prefix must be exactly "${env:".
  e.env = {{"HOME", "literal"}, {"P", "a-${env:HOME}-b"}, {"Q", "$HOME ${HOME} $ ${ENV:HOME}"}};
  e.read_only_tools = {"list"};
  e.startup_timeout_sec = 5;
  ResolvedMcpServers r = resolve({{"s", e}}, env);
  ASSERT_TRUE(r.servers.contains("s"));
  const ResolvedMcpServerConfig& s = r.servers.at("s");
  EXPECT_EQ(s.startup_timeout_sec, std::optional<uint64_t>(5));
  EXPECT_FALSE(s.tool_timeout_sec.has_value());
  EXPECT_EQ(s.read_only_tools, (std::vector<std::string>{"list"}));
  EXPECT_EQ(s.source, kSource);
  EXPECT_EQ(s.capability, McpServerCapability::generic);
  EXPECT_EQ(s.transport, (ResolvedMcpTransport{ResolvedMcpTransport::Stdio{"  npx  ",
                                                                           {"-y", "${env:HOME}"},
                                                                           {{"HOME", "literal"},
                                                                            {"MCP_TEST_FOO", "from-env"},
                                                                            {"P", "a-/home/u-b"},
                                                                            {"Q", "$HOME ${HOME} $ ${ENV:HOME}"}}}}));
}

TEST(McpResolve, HttpEntryResolves) {
  // The key value holds a tab and the two UTF-8 bytes of a non-ASCII letter. Both are allowed in a
  // header value, unlike the line feed and DEL used in the invalid cases.
  const Environment env({{"MCP_TEST_TOKEN", "tok"}, {"MCP_TEST_KEY", "k\t\xC3\xA9"}}, std::nullopt);
  // The url is checked but passed on as written, so the upper-case scheme and host are still there
  // in the result.
  McpServerConfig e = http("HTTPS://Example.COM/mcp");
  // A command of blanks counts as not set. With a visible character, the entry would be refused,
  // because command belongs to stdio.
  e.command = "  ";
  e.bearer_token_env_var = "MCP_TEST_TOKEN";
  // Plain headers, expanded headers and those read from variables end up in one map.
  // "pre-${env:MCP_TEST_TOKEN}" becomes "pre-tok", and the token variable separately fills the
  // bearer token.
  e.headers = {{"X-Plain", "v"}, {"X-Ref", "pre-${env:MCP_TEST_TOKEN}"}};
  e.env_http_headers = {{"X-Key", "MCP_TEST_KEY"}};
  ResolvedMcpServers r = resolve({{"s", e}}, env);
  ASSERT_TRUE(r.servers.contains("s")) << (r.invalid.contains("s") ? r.invalid.at("s").error : "");
  EXPECT_EQ(r.servers.at("s").transport, (ResolvedMcpTransport{ResolvedMcpTransport::StreamableHttp{
                                             "HTTPS://Example.COM/mcp",
                                             "tok",
                                             {{"X-Key", "k\t\xC3\xA9"}, {"X-Plain", "v"}, {"X-Ref", "pre-tok"}},
                                             std::nullopt}}));
}

// The three oauth settings are valid together without a bearer token, and an Authorization header
// is valid when no other authentication is set. The conflicts between these appear among the
// invalid cases.
TEST(McpResolve, OAuthAndAuthorizationHeaderAlone) {
  McpServerConfig e = http();
  // Like command, the audience keeps its surrounding spaces, though one made of blanks alone is
  // refused.
  e.oauth_audience = " aud ";
  e.oauth_client = "cli";
  e.oauth_scopes = {"read", "write:all"};
  ResolvedMcpServers r = resolve({{"s", e}});
  ASSERT_TRUE(r.servers.contains("s"));
  const auto& t = std::get<ResolvedMcpTransport::StreamableHttp>(r.servers.at("s").transport.value);
  EXPECT_EQ(t.oauth, (ResolvedMcpOAuth{" aud ", "cli", {"read", "write:all"}}));
  EXPECT_FALSE(t.bearer_token.has_value());

  EXPECT_EQ(entry_error(with(http(), [](auto& e) { e.headers = {{"Authorization", "Bearer x"}}; })), "");
}

// Each case breaks a rule and pins the exact message. Where an entry breaks two rules, the
// expected text also fixes which check comes first, so reordering the checks in the resolver can
// fail cases here.
TEST(McpResolve, InvalidEntriesCarryTheirMessage) {
  struct Case {
    std::string label;
    McpServerConfig entry;
    // Variables for this case. A nullopt value means the variable is left unset, which is spelled
    // out in the table to set it apart from one that is set but empty.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string message;  // after "config error: mcp server \"s\""
  };
  const std::string http_only =
      ": auth_token, bearer_token_env_var, headers, env_http_headers, and oauth_* are only valid with transport = "
      "\"streamable_http\"";
  const std::string together = ": oauth_audience, oauth_client, and non-empty oauth_scopes must be set together";
  const std::string both_auth =
      ": set either bearer auth (auth_token, bearer_token_env_var, or oauth_audience) or an Authorization header, not "
      "both";
  // The prefix is matched without regard to case and also when nothing follows it, and it is
  // checked on a token read from a variable as well as on one written in the entry.
  const std::string bare =
      ": auth_token is the bare token \u2014 omit the \"Bearer \" prefix (it is added automatically)";
  // Fills all three oauth settings so that the entry is valid; a case then spoils one of them or
  // adds a conflicting key.
  auto oauth = [](McpServerConfig e) {
    e.oauth_audience = "aud";
    e.oauth_client = "cli";
    e.oauth_scopes = {"read"};
    return e;
  };
  // For url and auth_token, being present is what counts: an empty string with stdio is still
  // refused. A variable holding the byte 0xFF, which is not valid UTF-8, is reported as not set.
  // Among the urls, "mailto:a@b" and the ftp one parse and fail on the scheme, while
  // "example.com/mcp" has no scheme and fails in parsing.
  const std::vector<Case> cases = {
      // stdio
      {"blank command", stdio(" \t\u3000"), {}, ": command must not be empty"},
      {"command before url", with(stdio(""), [](auto& e) { e.url = "https://x"; }), {}, ": command must not be empty"},
      {"url with stdio",
       with(stdio(), [](auto& e) { e.url = ""; }),
       {},
       ": url is only valid with transport = \"streamable_http\""},
      {"empty auth_token with stdio", with(stdio(), [](auto& e) { e.auth_token = ""; }), {}, http_only},
      {"scopes with stdio", with(stdio(), [](auto& e) { e.oauth_scopes = {"x"}; }), {}, http_only},
      {"env_vars unset",
       with(stdio(), [](auto& e) { e.env_vars = {"MCP_T_FOO"}; }),
       {{"MCP_T_FOO", std::nullopt}},
       ", field \"env_vars\": environment variable $MCP_T_FOO not set"},
      {"env_vars empty",
       with(stdio(), [](auto& e) { e.env_vars = {"MCP_T_FOO"}; }),
       {{"MCP_T_FOO", ""}},
       ", field \"env_vars\": environment variable $MCP_T_FOO is set but empty"},
      {"env_vars not Unicode",
       with(stdio(), [](auto& e) { e.env_vars = {"MCP_T_FOO"}; }),
       {{"MCP_T_FOO", "\xFF"}},
       ", field \"env_vars\": environment variable $MCP_T_FOO not set"},
      {"env_vars bad name",
       with(stdio(), [](auto& e) { e.env_vars = {"1ABC"}; }),
       {},
       ", field \"env_vars\": invalid environment variable name \"1ABC\"; allowed: [A-Za-z_][A-Za-z0-9_]*"},
      {"env_vars empty name",
       with(stdio(), [](auto& e) { e.env_vars = {""}; }),
       {},
       ", field \"env_vars\": environment variable name must not be empty"},
      {"unterminated",
       with(stdio(),
            [](auto& e) {
              // The closing brace is missing, so this is an error rather than literal text.
              e.env = {{"K", "a${env:HOME"}};
            }),
       {},
       ", field \"K\": unterminated ${env:...} reference"},
      {"empty reference",
       with(stdio(),
            [](auto& e) {
              e.env = {{"K", "${env:}"}};
            }),
       {},
       ", field \"K\": empty variable name in ${env:}"},
      {"name with space",
       with(stdio(),
            [](auto& e) {
              // The name inside a reference is not held to the pattern used for env_vars: "A B" is
              // simply looked up and not found, whereas "1ABC" in env_vars is refused for its
              // form.
              e.env = {{"K", "${env:A B}"}};
            }),
       {},
       ", field \"K\": environment variable $A B not set"},
      {"empty referenced value",
       with(stdio(),
            [](auto& e) {
              // The quote in the key checks that the field name is escaped in the message, where
              // K"q appears as K\"q.
              e.env = {{"K\"q", "${env:MCP_T_FOO}"}};
            }),
       {{"MCP_T_FOO", ""}},
       ", field \"K\\\"q\": environment variable $MCP_T_FOO is set but empty"},
      // streamable_http
      {"url absent", http(std::nullopt), {}, ": url is required when transport = \"streamable_http\""},
      {"url empty", http(""), {}, ": invalid streamable_http url \"\": relative URL without a base"},
      {"ftp", http("ftp://example.com/x"), {}, ": streamable_http url must use http or https"},
      {"no scheme",
       http("example.com/mcp"),
       {},
       ": invalid streamable_http url \"example.com/mcp\": relative URL without a base"},
      {"empty host", http("https://"), {}, ": invalid streamable_http url \"https://\": empty host"},
      {"bad port",
       http("http://x:99999/"),
       {},
       ": invalid streamable_http url \"http://x:99999/\": invalid port number"},
      {"bad IPv6", http("http://[::1/"), {}, ": invalid streamable_http url \"http://[::1/\": invalid IPv6 address"},
      {"mailto", http("mailto:a@b"), {}, ": streamable_http url must use http or https"},
      {"args with http",
       with(http(), [](auto& e) { e.args = {"x"}; }),
       {},
       ": command, args, env, and env_vars are only valid with transport = \"stdio\""},
      {"command with http",
       with(http(), [](auto& e) { e.command = "x"; }),
       {},
       ": command, args, env, and env_vars are only valid with transport = \"stdio\""},
      {"oauth without scopes", with(oauth(http()), [](auto& e) { e.oauth_scopes = {}; }), {}, together},
      {"oauth audience alone", with(http(), [](auto& e) { e.oauth_audience = "a"; }), {}, together},
      {"oauth scopes alone", with(http(), [](auto& e) { e.oauth_scopes = {"a"}; }), {}, together},
      {"oauth and auth_token",
       with(oauth(http()), [](auto& e) { e.auth_token = "t"; }),
       {},
       ": set either auth_token or oauth_audience, not both"},
      {"oauth and env token",
       with(oauth(http()), [](auto& e) { e.bearer_token_env_var = "T"; }),
       {},
       ": set either bearer_token_env_var or oauth_audience, not both"},
      {"blank audience",
       with(oauth(http()), [](auto& e) { e.oauth_audience = " "; }),
       {},
       ": oauth_audience and oauth_client must be non-empty"},
      {"scope with space",
       with(oauth(http()), [](auto& e) { e.oauth_scopes = {"a b"}; }),
       {},
       ": oauth_scopes entries must be non-empty OAuth scope tokens"},
      {"empty scope",
       with(oauth(http()),
            [](auto& e) {
              e.oauth_scopes = {"read", ""};
            }),
       {},
       ": oauth_scopes entries must be non-empty OAuth scope tokens"},
      {"oauth and authorization",
       with(oauth(http()),
            [](auto& e) {
              // The Authorization header is recognised in any letter case.
              e.headers = {{"AUTHORIZATION", "x"}};
            }),
       {},
       both_auth},
      {"token and authorization",
       with(http(),
            [](auto& e) {
              e.auth_token = "t";
              // V is not set, yet the conflict is what gets reported, so it is found before the
              // variable is looked up.
              e.env_http_headers = {{"authorization", "V"}};
            }),
       {},
       both_auth},
      {"both token keys",
       with(http(),
            [](auto& e) {
              e.auth_token = "t";
              e.bearer_token_env_var = "V";
            }),
       {},
       ": set either auth_token or bearer_token_env_var, not both"},
      {"bearer prefix", with(http(), [](auto& e) { e.auth_token = "bEaReR abc"; }), {}, bare},
      {"bearer and space only", with(http(), [](auto& e) { e.auth_token = "Bearer "; }), {}, bare},
      {"bearer prefix from env",
       with(http(), [](auto& e) { e.bearer_token_env_var = "MCP_T_TOK"; }),
       {{"MCP_T_TOK", "BEARER x"}},
       bare},
      {"token env unset",
       with(http(), [](auto& e) { e.bearer_token_env_var = "MCP_T_TOK"; }),
       {{"MCP_T_TOK", std::nullopt}},
       ", field \"bearer_token_env_var\": environment variable $MCP_T_TOK not set"},
      {"token with line feed",
       with(http(), [](auto& e) { e.auth_token = "a\nb"; }),
       {},
       ": \"auth_token\" has an invalid header value"},
      {"duplicate header",
       with(http(),
            [](auto& e) {
              // Both keys fit in the map because it compares bytes. "X-Key" sorts before "x-key",
              // as X is 0x58 and x is 0x78, so the second spelling is the one named as the
              // duplicate.
              e.headers = {{"X-Key", "a"}, {"x-key", "b"}};
            }),
       {},
       ": duplicate header \"x-key\" (header names are case-insensitive)"},
      {"header in both tables",
       with(http(),
            [](auto& e) {
              e.headers = {{"X-A", "a"}};
              // Duplicates are detected across both tables. The entry from env_http_headers is the
              // one named, and its unset variable V does not come into play.
              e.env_http_headers = {{"x-a", "V"}};
            }),
       {},
       ": duplicate header \"x-a\" (header names are case-insensitive)"},
      {"reserved accept",
       with(http(),
            [](auto& e) {
              e.headers = {{"Accept", "a"}};
            }),
       {},
       ": header \"Accept\" is reserved by the MCP transport and cannot be set"},
      {"reserved session id",
       with(http(),
            [](auto& e) {
              // Reserved names are compared without regard to case, but the message repeats the
              // spelling from the entry.
              e.headers = {{"MCP-Session-ID", "a"}};
            }),
       {},
       ": header \"MCP-Session-ID\" is reserved by the MCP transport and cannot be set"},
      {"reserved last event id",
       with(http(),
            [](auto& e) {
              // The reserved names hold for headers filled from variables too, and are checked
              // before V is looked up.
              e.env_http_headers = {{"last-EVENT-id", "V"}};
            }),
       {},
       ": header \"last-EVENT-id\" is reserved by the MCP transport and cannot be set"},
      {"header name with space",
       with(http(),
            [](auto& e) {
              e.headers = {{"X Key", "a"}};
            }),
       {},
       ": invalid header name \"X Key\": invalid HTTP header name"},
      {"empty header name",
       with(http(),
            [](auto& e) {
              e.headers = {{"", "a"}};
            }),
       {},
       ": invalid header name \"\": invalid HTTP header name"},
      {"header value line feed",
       with(http(),
            [](auto& e) {
              e.headers = {{"X-K", "a\nb"}};
            }),
       {},
       ": \"X-K\" has an invalid header value"},
      {"header value DEL via env",
       with(http(),
            [](auto& e) {
              // The value is checked after expansion: the text in the entry is harmless, and the
              // DEL byte arrives with the variable.
              e.headers = {{"X-K", "${env:MCP_T_V}"}};
            }),
       {{"MCP_T_V", "a\x7F"}},
       ": \"X-K\" has an invalid header value"},
      {"env header bad variable",
       with(http(),
            [](auto& e) {
              // Here the variable name is held to the env_vars pattern, which has no hyphen. The
              // field in the message is the header name, not the table name.
              e.env_http_headers = {{"X-K", "A-B"}};
            }),
       {},
       ", field \"X-K\": invalid environment variable name \"A-B\"; allowed: [A-Za-z_][A-Za-z0-9_]*"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string, std::less<>> vars;
    for (const auto& [k, v] : c.env) {
      // Unset variables are left out of the map altogether, since storing "" would turn "not set"
      // into "set but empty".
      if (v) vars.insert_or_assign(k, *v);
    }
    EXPECT_EQ(entry_error(c.entry, Environment(std::move(vars), std::nullopt)),
              "config error: mcp server \"s\"" + c.message)
        << c.label;
  }
}

// Entries that do not run must still be presentable, so the capability, summary, source and
// similar fields are filled for them as well.
TEST(McpResolve, InvalidAndDisabledEntriesKeepTheirDisplayFields) {
  McpServerConfig e = http();
  // Accept is a reserved header, which is enough to make the enabled entry invalid.
  e.headers = {{"Accept", "x"}};
  e.oauth_scopes = {"s"};
  e.read_only_tools = {"t"};
  // The disabled entry is a changed copy of the same e, so both summaries can be compared
  // directly.
  ResolvedMcpServers r = resolve({{"s", e}, {"d", with(e, [](auto& x) { x.enabled = false; })}});
  ASSERT_TRUE(r.invalid.contains("s"));
  const InvalidMcpServer& inv = r.invalid.at("s");
  EXPECT_EQ(inv.read_only_tools, (std::vector<std::string>{"t"}));
  // The summary keeps the url and three flags, not the header values or scopes. Headers and scopes
  // together turn on all three flags, while the bearer variable further down turns on just the
  // first.
  EXPECT_EQ(inv.summary,
            (McpTransportSummary{McpTransportSummary::StreamableHttp{"https://mcp.example/x", true, true, true}}));
  EXPECT_EQ(inv.source, kSource);
  EXPECT_EQ(inv.transport, McpServerTransport::streamable_http);
  ASSERT_TRUE(r.disabled.contains("d"));
  EXPECT_EQ(r.disabled.at("d").summary, inv.summary);

  McpServerConfig s = stdio("");
  s.args = {"a"};
  // transport_summary works on an entry as written, so an empty command is no obstacle.
  EXPECT_EQ(transport_summary(s), (McpTransportSummary{McpTransportSummary::Stdio{"", {"a"}}}));
  McpServerConfig h = http(std::nullopt);
  // The name of a variable is enough to set the flag. The function receives no Environment, so it
  // cannot depend on whether V is set.
  h.bearer_token_env_var = "V";
  EXPECT_EQ(transport_summary(h),
            (McpTransportSummary{McpTransportSummary::StreamableHttp{std::nullopt, true, false, false}}));
}

TEST(McpResolve, EffectiveCapability) {
  struct Case {
    const char* name;
    McpServerConfig entry;
    McpServerCapability expected;
  };
  const auto B = McpServerCapability::browser;
  const auto G = McpServerCapability::generic;
  const Case cases[] = {
      {"tools",
       with(stdio("npx"),
            [](auto& e) {
              // The package is found behind another argument, so its position does not matter. The
              // same argument on an http entry has no effect.
              e.args = {"-y", "@playwright/mcp@latest"};
            }),
       B},
      {"tools", with(stdio("npx"), [](auto& e) { e.args = {"@playwright/mcp"}; }), B},
      {"tools", stdio("@playwright/mcp@1.0"), B},
      {"tools", with(stdio("npx"), [](auto& e) { e.args = {"@Playwright/mcp"}; }), G},
      {"tools", with(stdio("npx"), [](auto& e) { e.args = {"@playwright/mcp-extra"}; }), G},
      {"tools", with(http(), [](auto& e) { e.args = {"@playwright/mcp@latest"}; }), G},
      {"tools", with(stdio(), [](auto& e) { e.capability = McpServerCapability::browser; }), B},
      {"Playwright-2", http(), B},
      {"PLAYWRIGHT", stdio(), B},
      {"Playwright-Extra", stdio(), B},
      {"my-playwright", stdio(), G},
      {"playwrights", stdio(), G},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(effective_capability(c.name, c.entry), c.expected) << c.name << " " << c.entry.command;
  }
  // The same rule reaches invalid and disabled entries.
  ResolvedMcpServers r =
      resolve({{"playwright-x", stdio("")}, {"playwright_y", with(stdio(), [](auto& e) { e.enabled = false; })}});
  // "playwright-x" is invalid for its empty command and "playwright_y" is disabled, yet both get
  // their capability from the name. The second also shows that an underscore works as the
  // separator.
  EXPECT_EQ(r.invalid.at("playwright-x").capability, B);
  EXPECT_EQ(r.disabled.at("playwright_y").capability, B);
}

}  // namespace
}  // namespace dovek_config::mcp
