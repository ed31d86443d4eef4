/*
 * Feeds JSON and TOML text to the configuration readers and compares the entries they produce, or
 * the error they give, with exact expectations. Reading checks the type and form of single values
 * but leaves references unexpanded and does not judge names or combinations of fields. The JSON
 * tests call from_json on one entry or on the whole table; the TOML tests load a complete Config,
 * where the table is an optional member and unknown keys become warnings.
 */
#include "config/mcp.h"
#include "formats/record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "testing/temp_home.h"

namespace dovek_config::mcp {
namespace {

using dovek_env::Environment;

// ---------------------------------------------------------------------------------------------
// Reading an entry

// The reader's message alone, without the position of a text read.
std::string read_error(std::string_view json) {
  auto r = dovek_formats::from_json<McpServerConfig>(json);
  // Input that reads without error gives a marker that equals none of the expected messages, so a
  // case that should be rejected cannot pass by being accepted.
  if (r) return "(read)";
  return r.error().message;
}

TEST(McpServerConfigRead, EmptyEntryTakesEveryDefault) {
  auto r = dovek_formats::from_json<McpServerConfig>("{}");
  ASSERT_TRUE(r) << r.error().to_string();
  // Equality alone would still hold if a default changed, since both sides would change with it.
  // The checks below pin the actual values.
  EXPECT_EQ(*r, McpServerConfig{});
  EXPECT_TRUE(r->enabled);
  EXPECT_EQ(r->capability, McpServerCapability::generic);
  EXPECT_EQ(r->transport, McpServerTransport::stdio);
  EXPECT_EQ(r->command, "");
  EXPECT_FALSE(r->url.has_value());
}

// The entry sets command next to streamable_http and names two token sources, which the reader
// accepts: conflicts between keys are not its concern.
TEST(McpServerConfigRead, KeepsEveryKeyAsWritten) {
  auto r = dovek_formats::from_json<McpServerConfig>(R"({
    "enabled": false, "capability": "browser", "transport": "streamable_http", "command": " x ",
    "args": ["b", "a", "b"], "env": {"Z": "${env:HOME}", "A": "1"}, "env_vars": ["FOO"],
    "url": "", "auth_token": "t", "bearer_token_env_var": "V", "headers": {"X-Key": "v"},
    "env_http_headers": {"Authorization": "TOKEN"}, "oauth_audience": "aud", "oauth_client": "cli",
    "oauth_scopes": ["s1"], "read_only_tools": ["list"], "startup_timeout_sec": 0,
    "tool_timeout_sec": 18446744073709551615})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(r->enabled);
  EXPECT_EQ(r->capability, McpServerCapability::browser);
  EXPECT_EQ(r->transport, McpServerTransport::streamable_http);
  EXPECT_EQ(r->command, " x ");
  // Order and the repeated "b" are kept, as they matter on a command line.
  EXPECT_EQ(r->args, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(r->env, (StringMap{{"A", "1"}, {"Z", "${env:HOME}"}}));
  // An empty url is stored as a present, empty string, so it stays distinct from a missing key.
  EXPECT_EQ(r->url, std::optional<std::string>(""));
  // Zero is kept as a value and does not turn into "not set".
  EXPECT_EQ(r->startup_timeout_sec, std::optional<uint64_t>(0));
  // 18446744073709551615 is 2^64 - 1, the largest value the field can hold, so the number must not
  // pass through a signed or floating type on the way.
  EXPECT_EQ(r->tool_timeout_sec, std::optional<uint64_t>(UINT64_MAX));
}

// An enum value may also be written as a table with one key that names the variant. Its content
// must be empty, and either an empty table or an empty array will do.
TEST(McpServerConfigRead, TransportInOneEntryTableForm) {
  auto r = dovek_formats::from_json<McpServerConfig>(
      R"({"transport": {"streamable_http": {}}, "capability": {"browser": []}})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->transport, McpServerTransport::streamable_http);
  EXPECT_EQ(r->capability, McpServerCapability::browser);
}

TEST(McpServerConfigRead, RejectsValuesOfTheWrongForm) {
  struct Case {
    const char* json;
    const char* message;
  };
  // Variant names are case-sensitive, and the table form needs exactly one key with empty content.
  // Values are not converted between types: "30" is no number, 8080 is no string and "false" is no
  // boolean.
  const Case cases[] = {
      {R"({"transport": "STDIO"})", "unknown variant `STDIO`, expected `stdio` or `streamable_http`"},
      {R"({"capability": "Browser"})", "unknown variant `Browser`, expected `generic` or `browser`"},
      {R"({"transport": 1})", "wanted string or table"},
      {R"({"transport": {}})", "wanted exactly 1 element, found 0 elements"},
      {R"({"transport": {"stdio": {}, "streamable_http": {}}})", "wanted exactly 1 element, more than 1 element"},
      {R"({"transport": {"stdio": {"a": 1}}})", "expected empty table"},
      {R"({"transport": {"stdio": [1]}})", "expected empty array"},
      {R"({"transport": {"stdio": "x"}})", "expected table, found string"},
      {R"({"transport": {"stdio": 1.5}})", "expected table, found float"},
      {R"({"transport": {"http": {}}})", "unknown variant `http`, expected `stdio` or `streamable_http`"},
      {R"({"startup_timeout_sec": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"startup_timeout_sec": 1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"tool_timeout_sec": "30"})", "invalid type: string \"30\", expected u64"},
      {R"({"args": "x"})", "invalid type: string \"x\", expected a sequence"},
      {R"({"args": [1]})", "invalid type: integer `1`, expected a string"},
      {R"({"env": {"PORT": 8080}})", "invalid type: integer `8080`, expected a string"},
      {R"({"headers": []})", "invalid type: sequence, expected a map"},
      {R"({"enabled": "false"})", "invalid type: string \"false\", expected a boolean"},
      {R"({"url": 5})", "invalid type: integer `5`, expected a string"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.json), c.message) << c.json;
}

TEST(McpServersConfigRead, ServersOrderedByNameAndUnknownKeysReported) {
  std::vector<std::string> unknown;
  dovek_formats::ReadOptions opts;
  // Receives the path to an unknown key as separate segments. They are joined with dots, with none
  // in front of the first: servers, alpha, comand becomes "servers.alpha.comand". The lambda
  // captures unknown by reference, so the vector has to live until the read is done.
  opts.on_unknown = [&](const std::vector<std::string>& path) {
    std::string joined;
    for (const auto& p : path) joined += (joined.empty() ? "" : ".") + p;
    unknown.push_back(joined);
  };
  auto r = dovek_formats::from_json<McpServersConfig>(
      R"({"servers": {"zeta": {"command": "z"}, "alpha": {"comand": "a"}}, "extra": 1})", &opts);
  ASSERT_TRUE(r) << r.error().to_string();
  std::vector<std::string> names;
  for (const auto& [n, e] : r->servers) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "zeta"}));
  // The misspelled "comand" is reported but not applied, so command keeps its empty default.
  EXPECT_EQ(r->servers.at("alpha").command, "");
  // The order in which unknown keys are reported is left open on purpose by this matcher.
  EXPECT_THAT(unknown, ::testing::UnorderedElementsAre("servers.alpha.comand", "extra"));
}

// The expected type in the message tells at which level the value was wrong: the table record, one
// entry, or the servers map between them. error() is taken without a check because all three
// inputs must fail.
TEST(McpServersConfigRead, WrongTypesNameTheRecord) {
  EXPECT_EQ(dovek_formats::from_json<McpServersConfig>("5").error().message,
            "invalid type: integer `5`, expected struct McpServersConfig");
  EXPECT_EQ(dovek_formats::from_json<McpServersConfig>(R"({"servers": {"x": 5}})").error().message,
            "invalid type: integer `5`, expected struct McpServerConfig");
  EXPECT_EQ(dovek_formats::from_json<McpServersConfig>(R"({"servers": "x"})").error().message,
            "invalid type: string \"x\", expected a map");
}

// These are the same spellings the reader accepts, so a printed value can be put back into a
// configuration.
TEST(McpTypes, DisplayIsTheSpelling) {
  EXPECT_EQ(mcp_types::to_string(McpServerTransport::streamable_http), "streamable_http");
  EXPECT_EQ(mcp_types::to_string(McpServerTransport::stdio), "stdio");
  EXPECT_EQ(mcp_types::to_string(McpServerCapability::browser), "browser");
  EXPECT_EQ(mcp_types::to_string(McpServerCapability::generic), "generic");
}

}  // namespace
}  // namespace dovek_config::mcp

// ---------------------------------------------------------------------------------------------
// The table in config.toml

namespace dovek_config::mcp {
namespace {

// A missing table and an empty one are told apart: without any mcp key the optional has no value,
// while the three texts below give a value with an empty server map.
TEST(McpToml, AbsentOrEmptyTablesGiveNoServers) {
  EXPECT_FALSE(Config::from_toml("").value().mcp.has_value());
  for (const char* text : {"[mcp]\n", "[mcp.servers]\n", "mcp = {}\n"}) {
    auto c = Config::from_toml(text);
    ASSERT_TRUE(c) << text << c.error().to_string();
    ASSERT_TRUE(c->mcp.has_value()) << text;
    EXPECT_TRUE(c->mcp->servers.empty()) << text;
  }
}

// The names "a.b" and "" load without error or warning, although resolving such a table fails on
// them. The two headers that differ only in case are also both kept, so a duplicate is not noticed
// at this stage.
TEST(McpToml, EntriesAreKeptAsWrittenAndUnknownKeysWarn) {
  auto c = Config::from_toml(R"([mcp.servers.zeta]
command = "z"
[mcp.servers."a.b"]
transport = { streamable_http = {} }
headers = { Authorization = "x", authorization = "y" }
[mcp.servers.local]
comand = "x"
[mcp.servers.""]
env = { K = "${env:HOME}" }
)");
  ASSERT_TRUE(c) << c.error().to_string();
  std::vector<std::string> names;
  for (const auto& [n, e] : c->mcp->servers) names.push_back(n);
  // The map iterates in byte order, not in the order of the text, and the empty name comes first.
  EXPECT_EQ(names, (std::vector<std::string>{"", "a.b", "local", "zeta"}));
  EXPECT_EQ(c->mcp->servers.at("a.b").transport, McpServerTransport::streamable_http);
  EXPECT_EQ(c->mcp->servers.at("a.b").headers.size(), 2u);
  EXPECT_EQ(c->mcp->servers.at("").env.at("K"), "${env:HOME}");
  // The one key of this entry is unknown, so what remains equals an entry with nothing set.
  EXPECT_EQ(c->mcp->servers.at("local"), McpServerConfig{});
  // Compares the whole list, so any further warning, for example about the odd names, would fail
  // the test.
  EXPECT_EQ(c->warnings, (std::vector<std::string>{
                             "Ignoring unrecognized setting \"mcp.servers.local.comand\". Check for a typo or remove "
                             "this setting."}));
}

// Unlike an unknown key, a value of the wrong type in a single entry makes the whole configuration
// fail to load.
TEST(McpToml, WrongValuesFailTheLoad) {
  struct Case {
    const char* toml;
    const char* message;
  };
  // Mostly the rules of the JSON cases again, plus the date and time values that TOML has as a
  // type of its own: they count neither as a string nor as a table.
  const Case cases[] = {
      {"[mcp.servers.x]\ntransport = \"STDIO\"\n", "unknown variant `STDIO`, expected `stdio` or `streamable_http`"},
      {"[mcp.servers.x]\ntransport = 1\n", "wanted string or table"},
      {"[mcp.servers.x]\ntransport = {}\n", "wanted exactly 1 element, found 0 elements"},
      {"[mcp.servers.x]\ncapability = { browser = 1 }\n", "expected table, found integer"},
      {"[mcp.servers.x]\ncapability = { browser = 1979-05-27 }\n", "expected table, found datetime"},
      {"[mcp.servers.x]\ntransport = 1979-05-27T07:32:00Z\n", "wanted string or table"},
      {"[mcp.servers.x]\nstartup_timeout_sec = -1\n", "invalid value: integer `-1`, expected u64"},
      {"[mcp.servers.x]\nstartup_timeout_sec = 1.5\n", "invalid type: floating point `1.5`, expected u64"},
      {"[mcp.servers.x]\nargs = \"x\"\n", "invalid type: string \"x\", expected a sequence"},
      {"[mcp.servers.x]\nenv = { PORT = 8080 }\n", "invalid type: integer `8080`, expected a string"},
      {"[mcp.servers.x]\nenabled = \"false\"\n", "invalid type: string \"false\", expected a boolean"},
      {"[mcp]\nservers = 5\n", "invalid type: integer `5`, expected a map"},
      {"mcp = 5\n", "invalid type: integer `5`, expected struct McpServersConfig"},
  };
  for (const Case& c : cases) {
    auto r = Config::from_toml(c.toml);
    ASSERT_FALSE(r) << c.toml;
    // Looks for the message as a part of the error text, so the test does not depend on what else
    // to_string() puts around it.
    EXPECT_THAT(r.error().to_string(), ::testing::HasSubstr(c.message)) << c.toml;
  }
}

}  // namespace
}  // namespace dovek_config::mcp
