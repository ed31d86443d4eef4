#include "dovek-cli/cmd/mcp/command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>

#include "async/runtime.h"
#include "async/task.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-auth/oauth.h"
#include "dovek-mcp/manager_snapshot.h"
#include "formats/json_value.h"
#include "formats/record.h"
#include "testing/golden.h"
#include "testing/http_server.h"
#include "testing/temp_home.h"

namespace velmora::cmd::mcp {
namespace {

namespace snap = dovek_mcp::manager_snapshot;
using namespace std::chrono_literals;

snap::ServerSnapshot server(snap::ServerStatus status) {
  snap::ServerSnapshot s{.status = std::move(status), .transport = {}, .source = {}};
  return s;
}

TEST(McpStatusLines, OneLinePerServerInNameOrder) {
  EXPECT_EQ(server_snapshot_text({}), "(no servers)\n");
  const auto whole = std::chrono::system_clock::time_point(1'700'000'000s);
  std::map<std::string, snap::ServerSnapshot> servers;
  servers.emplace("b", server({snap::ServerStatus::Running{3}}));
  auto a = server({snap::ServerStatus::Ready{2}});
  a.capability = dovek_config::mcp::McpServerCapability::browser;
  a.transport_kind = dovek_config::mcp::McpServerTransport::streamable_http;
  servers.emplace("a", a);
  servers.emplace("c", server({snap::ServerStatus::LoginRequired{}}));
  servers.emplace("d", server({snap::ServerStatus::Crashed{"exited", whole}}));
  servers.emplace("e", server({snap::ServerStatus::Crashed{"timed out", whole + 250ms}}));
  servers.emplace("f", server({snap::ServerStatus::Crashed{"old", std::chrono::system_clock::time_point(-1s)}}));
  servers.emplace("g", server({snap::ServerStatus::Disabled{}}));
  auto managed = server({snap::ServerStatus::Running{1}});
  managed.source.value = dovek_config::mcp::McpServerSource::ManagedConnector{
      .service_id = "drive", .display_name = "Drive", .plugins = {}, .organization = std::nullopt};
  servers.emplace("h", managed);
  EXPECT_EQ(server_snapshot_text(servers),
            "a  ready  tools=2  capability=browser  transport=streamable_http\n"
            "b  running  tools=3  capability=generic  transport=stdio\n"
            "c  login required  tools=0  capability=generic  transport=stdio\n"
            "d  crashed  at=2023-11-14T22:13:20Z  reason=exited  capability=generic  transport=stdio\n"
            "e  crashed  at=2023-11-14T22:13:20.25Z  reason=timed out  capability=generic  transport=stdio\n"
            "f  crashed  at=1969-12-31T23:59:59Z  reason=old  capability=generic  transport=stdio\n"
            "g  disabled  tools=0  capability=generic  transport=stdio\n"
            "Drive (h)  running  tools=1  capability=generic  transport=stdio\n");
}

// What a server or the connector service sent stays on its line and drives no terminal.
TEST(McpStatusLines, TheServersTextsAreShownAsEscapes) {
  const auto whole = std::chrono::system_clock::time_point(1'700'000'000s);
  std::map<std::string, snap::ServerSnapshot> servers;
  servers.emplace("a", server({snap::ServerStatus::Crashed{"refused: \x1b]0;owned\x07no\nsession", whole}}));
  auto managed = server({snap::ServerStatus::Running{1}});
  managed.source.value = dovek_config::mcp::McpServerSource::ManagedConnector{
      .service_id = "drive", .display_name = "Dr\x1b[2Jive", .plugins = {}, .organization = std::nullopt};
  servers.emplace("h", managed);
  EXPECT_EQ(server_snapshot_text(servers),
            "a  crashed  at=2023-11-14T22:13:20Z  reason=refused: \\x1b]0;owned\\x07no\\nsession  "
            "capability=generic  transport=stdio\n"
            "Dr\\x1b[2Jive (h)  running  tools=1  capability=generic  transport=stdio\n");
}

TEST(McpTest, AToolLineDrivesNoTerminal) {
  EXPECT_EQ(tool_line("echo", "Echoes\nmore"), "    echo — Echoes\n");
  EXPECT_EQ(tool_line("e\x1b[8mcho", "Ech\x1b]8;;https://x.example\x07oes\x1b]8;;\x07 it\r\nmore"),
            "    e\\x1b[8mcho — Echoes it\n");
  EXPECT_EQ(tool_line("bell\a", ""), "    bell\\x07 — \n");
}

TEST(McpTest, ToolDescriptionsShowTheirFirstLine) {
  EXPECT_EQ(first_line("Reads files\r\nand more"), "Reads files");
  EXPECT_EQ(first_line("one\ntwo"), "one");
  EXPECT_EQ(first_line(""), "");
  EXPECT_EQ(first_line("ends\r"), "ends");
}

// The real command over the fake MCP server, in a state root of its own.
class McpCommandTest : public ::testing::Test {
 protected:
  std::string fake_entry(std::string_view name, std::string_view extra = "") const {
    auto script = (dovek_testing::source_dir() / "dovek-mcp/testdata/fake_mcp_server.py").native();
    return "[mcp.servers." + std::string(name) + "]\ncommand = \"/usr/bin/python3\"\nargs = [\"" + script +
           "\", \"normal\"]\nstartup_timeout_sec = 60\n" + std::string(extra);
  }
  struct Ran {
    std::expected<void, velmora_program::CliError> result;
    std::string out, err;
  };
  Ran run(const std::string& toml, velmora_program::McpCommand command) {
    auto config = dovek_config::Config::from_toml(toml);
    EXPECT_TRUE(config) << config.error().to_string();
    auto paths = dovek_config::paths::Paths::from_root(state_.path()).value();
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    McpInputs in{.paths = &paths,
                 .config = &*config,
                 .env = dovek_env::Environment({{"PATH", "/usr/bin:/bin"}}, work_.path()),
                 .cwd = work_.path(),
                 .blocking = std::make_shared<const dovek_async::Executor>(rt_.blocking_executor()),
                 .opener = [](const std::string&) -> std::expected<void, std::string> { return {}; },
                 .out = out,
                 .err = err};
    Ran r{dovek_async::spawn(rt_.executor(), mcp::run(std::move(command), std::move(in))).wait(), {}, {}};
    auto read = [](std::FILE* f) {
      std::fflush(f);
      std::rewind(f);
      std::string s;
      char buf[4096];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
      std::fclose(f);
      return s;
    };
    r.out = read(out);
    r.err = read(err);
    return r;
  }
  dovek_async::Runtime rt_{2};
  dovek_testing::TempDir state_, work_;
};

TEST_F(McpCommandTest, TestPrintsTheCatalogueOfOneServer) {
  auto r = run(fake_entry("fake", "read_only_tools = [\"echo\", \"env\"]\n") + fake_entry("other"),
               velmora_program::McpCommand{velmora_program::McpCommand::Test{"fake"}});
  ASSERT_TRUE(r.result) << r.result.error().display();
  const std::string log = (state_.path() / "logs" / "mcp" / "fake.log").string();
  EXPECT_EQ(r.out,
            "→ connecting 'fake'…\n"
            "  connected. 5 tool(s):\n"
            "  capability=generic transport=stdio\n"
            "    echo — Echoes\n"
            "    env — \n"
            "    slow — \n"
            "    crash — \n"
            "    roots — \n"
            "  stderr → " +
                log +
                "\n"
                "  approval defaults:\n"
                "    read_only_tools (plan-mode exempt): echo, env\n");
  auto plain = run(fake_entry("fake"), velmora_program::McpCommand{velmora_program::McpCommand::Test{"fake"}});
  ASSERT_TRUE(plain.result) << plain.result.error().display();
  EXPECT_TRUE(plain.out.ends_with("  approval defaults:\n    (all tools execute; plan mode rejects mutations)\n"))
      << plain.out;
}

// A URL server's address is shown without its credentials and query values.
TEST_F(McpCommandTest, TestShowsTheUrlRedacted) {
  dovek_testing::HttpServer peer;
  peer.on("POST", "/ok", [](const dovek_testing::HttpRequest& r) {
    auto msg = dovek_formats::from_json<dovek_formats::json::Value>(r.body);
    const auto* id = msg ? msg->find("id") : nullptr;
    if (!id) return dovek_testing::HttpResponse::text(202, "");
    const auto* method = msg->find("method");
    std::string result = "{}";
    if (method && method->is_string() && method->as_string() == "initialize")
      result =
          R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"fake","version":"1"}})";
    else if (method && method->is_string() && method->as_string() == "tools/list")
      result = R"({"tools":[{"name":"search","inputSchema":{}}]})";
    return dovek_testing::HttpResponse::text(
        200, R"({"jsonrpc":"2.0","id":)" + id->dump() + R"(,"result":)" + result + "}", "application/json");
  });
  const std::string url = "http://user:hunter2-pass@127.0.0.1:" + std::to_string(peer.port()) + "/ok?k=v#frag";
  auto r = run("[mcp.servers.web]\ntransport = \"streamable_http\"\nurl = \"" + url + "\"\n",
               velmora_program::McpCommand{velmora_program::McpCommand::Test{"web"}});
  ASSERT_TRUE(r.result) << r.result.error().display();
  EXPECT_NE(r.out.find("\n  url → http://redacted:redacted@127.0.0.1:" + std::to_string(peer.port()) +
                       "/ok?k=redacted#redacted\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("hunter2"), std::string::npos) << r.out;
}

// Any safe name can be logged out of: a sign-in that is not stored counts as removed, whether
// the configuration names the server or not.
TEST_F(McpCommandTest, LogoutRemovesWhatIsStoredForTheName) {
  const std::string toml = fake_entry("zeta") + "[mcp.servers.alpha]\ncommand = \"\"\n";
  std::filesystem::create_directories(state_.path() / "mcp-auth");
  dovek_testing::write_file(state_.path() / "mcp-auth" / "gone.json", "{}");
  for (const char* name : {"nosuch", "zeta", "alpha", "gone", "gone"}) {
    auto r = run(toml, velmora_program::McpCommand{velmora_program::McpCommand::Logout{name}});
    ASSERT_TRUE(r.result) << name << ": " << r.result.error().display();
    EXPECT_EQ(r.err, "Logged out of MCP server '" + std::string(name) + "'.\n");
  }
  EXPECT_FALSE(std::filesystem::exists(state_.path() / "mcp-auth" / "gone.json"));
}

TEST_F(McpCommandTest, TestRefusesNamesItCannotStart) {
  struct Row {
    std::string toml;
    std::string error;
  };
  const Row rows[] = {
      {"", "unknown MCP server 'fake'. enabled: (none)"},
      {fake_entry("zeta") + fake_entry("alpha"), "unknown MCP server 'fake'. enabled: alpha, zeta"},
      // An entry that does not resolve fails with its own message.
      {"[mcp.servers.fake]\ncommand = \"\"\n", "config error: mcp server \"fake\": command must not be empty"},
      {"[mcp.servers.fake]\ntransport = \"streamable_http\"\nurl = \"https://example.com/mcp\"\noauth_audience = "
       "\"aud\"\noauth_client = \"c\"\n"
       "oauth_scopes = [\"s\"]\n",
       "MCP server 'fake' requires authentication; run `velmora mcp login fake`"},
  };
  for (const Row& row : rows) {
    auto r = run(row.toml, velmora_program::McpCommand{velmora_program::McpCommand::Test{"fake"}});
    ASSERT_FALSE(r.result) << row.toml;
    EXPECT_EQ(r.result.error().display(), row.error);
    EXPECT_EQ(r.out, "") << row.toml;
  }
}

TEST_F(McpCommandTest, ListPrintsEveryConfiguredServer) {
  auto r = run(fake_entry("fake") + "[mcp.servers.off]\ncommand = \"/bin/true\"\nenabled = false\n",
               velmora_program::McpCommand{velmora_program::McpCommand::List{}});
  ASSERT_TRUE(r.result) << r.result.error().display();
  EXPECT_EQ(r.out,
            "fake  running  tools=5  capability=generic  transport=stdio\n"
            "off  disabled  tools=0  capability=generic  transport=stdio\n"
            "playwright  disabled  tools=0  capability=browser  transport=stdio\n");
}

// The sign-in's line names the account, or says the token had no e-mail.
TEST_F(McpCommandTest, LoginConfirmsTheAccountOnStandardError) {
  dovek_testing::HttpServer issuer;
  std::string claims = R"({"sub":"user-9"})";
  issuer.on("POST", "/oauth2/device/auth", [&](const dovek_testing::HttpRequest&) {
    return dovek_testing::HttpResponse::text(200,
                                             R"({"device_code":"d","user_code":"WXYZ-1234","verification_uri":")" +
                                                 issuer.base_url() + R"(/device","expires_in":60,"interval":0})",
                                             "application/json");
  });
  issuer.on("POST", "/oauth2/token", [&](const dovek_testing::HttpRequest&) {
    return dovek_testing::HttpResponse::text(
        200,
        R"({"access_token":"a","refresh_token":"r","expires_in":3600,"token_type":"bearer","id_token":"e30.)" +
            dovek_auth::pkce::base64url(claims) + R"(.sig"})",
        "application/json");
  });
  const std::string toml = "[development]\nauth_issuer = \"" + issuer.base_url() +
                           "\"\n[mcp.servers.docs]\ntransport = \"streamable_http\"\nurl = "
                           "\"https://mcp.example.com/mcp\"\noauth_audience = \"docs-api\"\noauth_client = \"c\"\n"
                           "oauth_scopes = [\"read\"]\n";
  const velmora_program::McpCommand login{
      velmora_program::McpCommand::Login{.device = true, .browser = false, .server = "docs"}};
  auto anonymous = run(toml, login);
  ASSERT_TRUE(anonymous.result) << anonymous.result.error().display();
  EXPECT_EQ(anonymous.err, "Logged in to MCP server 'docs' as (no email claim) (audience=docs-api).\n");
  claims = R"({"sub":"user-9","email":"u@example.com"})";
  auto named = run(toml, login);
  ASSERT_TRUE(named.result) << named.result.error().display();
  EXPECT_EQ(named.err, "Logged in to MCP server 'docs' as u@example.com (audience=docs-api).\n");
  // The claim is the issuer's: printed, it drives no terminal.
  claims = R"({"sub":"user-9","email":"u\u001b]0;owned\u0007@example.com\u001b[2J"})";
  auto inert = run(toml, login);
  ASSERT_TRUE(inert.result) << inert.result.error().display();
  EXPECT_EQ(inert.err, "Logged in to MCP server 'docs' as u@example.com (audience=docs-api).\n");
}

}  // namespace
}  // namespace velmora::cmd::mcp
