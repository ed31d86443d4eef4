// MCP server sign-in against a loopback fake issuer.
#include <atomic>
#include <fstream>
#include <string>

#include "async/runtime.h"
#include "async/task.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-cli/login_command.h"
#include "env/environment.h"
#include "testing/http_server.h"
#include "testing/signed_in.h"
#include "testing/temp_home.h"
#include "velmora-program/mcp_oauth.h"

namespace velmora::mcp_oauth {
namespace {

using velmora_program::mcp_oauth::LoginOptions;
using velmora_program::mcp_oauth::SignInMethod;

using dovek_testing::HttpRequest;
using dovek_testing::HttpResponse;

HttpResponse json(unsigned status, std::string body) {
  return HttpResponse::text(status, std::move(body), "application/json");
}

// Compares with RemoteShell only, so Local and NoGraphicalDisplay both count as false. The last
// row shows that an unreadable SSH_CLIENT is passed over and does not hide a usable SSH_TTY.
TEST(RemoteSession, Variables) {
  struct Case {
    std::map<std::string, std::string, std::less<>> vars;
    bool remote;
  };
  const Case cases[] = {
      {{}, false},
      {{{"SSH_TTY", "/dev/pts/1"}}, true},
      {{{"MOSH_CONNECTION", "1"}}, true},
      {{{"SSH_CONNECTION", "  \t"}}, false},
      {{{"SSH_CLIENT", "\xff"}}, false},
      {{{"SSH_CLIENT", "\xff"}, {"SSH_TTY", "x"}}, true},
  };
  // Only a remote shell picks the device flow by itself; a missing display does not.
  for (const auto& c : cases)
    EXPECT_EQ(velmora_program::remote_session::is_remote_session(dovek_env::Environment(c.vars, "/")) ==
                  velmora_program::remote_session::RemoteSession::RemoteShell,
              c.remote);
}

// Serves the issuer's device and token endpoints on a loopback server and writes a config file
// that points at it. The opener always fails, so only the device flow can complete a sign-in here.
class McpLoginTest : public dovek_testing::TempHomeTest {
 protected:
  McpLoginTest() {
    // Keeps the request body for the tests, which read it once `login` has returned. An interval
    // of 0 asks for no pause between polls, so the tests do not wait.
    server_.on("POST", "/oauth2/device/auth", [this](const HttpRequest& r) {
      device_body_ = r.body;
      return json(200, R"({"device_code":"dev-code","user_code":"WXYZ-1234","verification_uri":")" +
                           server_.base_url() + R"(/device","expires_in":60,"interval":0})");
    });
    // Grants the tokens on the first poll. The ID token's payload is encoded here from readable
    // claims, with `sub` as the account identity.
    server_.on("POST", "/oauth2/token", [](const HttpRequest&) {
      return json(200, R"({"access_token":"mcp-access","refresh_token":"mcp-refresh","expires_in":3600,)"
                       R"("token_type":"bearer","id_token":"eyJhbGciOiJub25lIn0.)" +
                           dovek_auth::pkce::base64url(R"({"sub":"user-9","email":"u@example.com"})") + ".sig\"}");
    });
    // Written in the constructor because the issuer address is known only once `server_` runs. Of
    // the three servers, "docs" has all OAuth settings, "plain" has the right transport but none
    // of them, and "local" is started by a command.
    std::ofstream(state_root() / "config.toml")
        << "[development]\nauth_issuer = \"" << server_.base_url()
        << "\"\n\n[mcp.servers.docs]\ntransport = \"streamable_http\"\nurl = \"https://mcp.example.com/mcp\"\n"
           "oauth_audience = \"docs-api\"\noauth_client = \"docs-client\"\noauth_scopes = [\"read\", "
           "\"offline_access\"]\n"
           "\n[mcp.servers.plain]\ntransport = \"streamable_http\"\nurl = \"https://mcp.example.com/plain\"\n"
           "\n[mcp.servers.local]\ncommand = \"server\"\n";
  }

  [[nodiscard]] std::expected<dovek_auth::token::StoredToken, velmora_program::CliError> login(
      const std::string& server, LoginOptions o, const dovek_env::Environment& env) {
    // Paths and config are loaded anew on each call, so the sign-in sees the file as it stands on
    // disk.
    auto paths = *dovek_config::paths::Paths::from_root(state_root());
    auto config = dovek_config::Config::load(paths);
    EXPECT_TRUE(config.has_value());
    // Counts the attempts before failing, so a test can tell that the browser was never tried.
    auto opener = [this](const std::string&) -> std::expected<void, std::string> {
      ++opened_;
      return std::unexpected(std::string("no browser here"));
    };
    // Waiting here keeps `paths`, `config` and the caller's `env` alive for as long as the sign-in
    // may use them.
    return dovek_async::spawn(rt_.executor(), velmora_program::mcp_oauth::login(paths, *config, server, std::move(o),
                                                                                env, rt_.blocking_executor(), opener))
        .wait();
  }

  dovek_testing::HttpServer server_;
  dovek_async::Runtime rt_{2, 2};
  std::string device_body_;
  // Atomic because the opener may run on a runtime thread while the test thread reads the count.
  std::atomic<int> opened_{0};
};

TEST_F(McpLoginTest, RefusedServers) {
  struct Case {
    const char* server;
    std::string error;
  };
  const Case cases[] = {
      {"nope", "unknown MCP server 'nope' (add an `[mcp.servers.nope]` table first)"},
      {"plain",
       "MCP server 'plain' is not configured for OAuth login — set `oauth_audience`, `oauth_client`, and "
       "`oauth_scopes` on a `streamable_http` server"},
      {"local",
       "MCP server 'local' is not configured for OAuth login — set `oauth_audience`, `oauth_client`, and "
       "`oauth_scopes` on a `streamable_http` server"},
  };
  for (const auto& c : cases) {
    auto r = login(c.server, {}, dovek_env::Environment({}, home()));
    ASSERT_FALSE(r.has_value()) << c.server;
    EXPECT_EQ(r.error().display(), c.error);
  }
  // The refusal has to come before any sign-in step: no browser attempt and no device request.
  EXPECT_EQ(opened_.load(), 0);
  EXPECT_TRUE(device_body_.empty());
}

TEST_F(McpLoginTest, AutoInAnSshSessionUsesTheDeviceCodeAndTheServersOwnFile) {
  auto [tx, rx] = velmora_program::account_auth::ProgressChannel::open();
  LoginOptions o;
  // The receiver `rx` stays in the test, so the instructions can be read after the sign-in.
  o.instructions = tx;
  auto r = login("docs", std::move(o), dovek_env::Environment({{"SSH_TTY", "/dev/pts/3"}}, home()));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->access_token, "mcp-access");
  EXPECT_EQ(opened_.load(), 0);
  EXPECT_NE(device_body_.find("client_id=docs-client"), std::string::npos) << device_body_;
  // The scopes are joined by a space, which form encoding turns into "+".
  EXPECT_NE(device_body_.find("scope=read+offline_access"), std::string::npos) << device_body_;
  // An MCP sign-in gets a file of its own and must not create or replace the account's login file.
  EXPECT_TRUE(std::filesystem::exists(state_root() / "mcp-auth" / "docs.json"));
  EXPECT_FALSE(std::filesystem::exists(dovek_testing::auth_file(state_root())));
  // Does not wait: the sign-in has finished, so its instructions are already queued.
  auto m = rx.try_receive();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(std::get<dovek_auth::device::DeviceInstructions>(m->value).user_code, "WXYZ-1234");
}

TEST_F(McpLoginTest, ClosedInstructionsChannelStillSignsIn) {
  LoginOptions o;
  // Set explicitly, since an empty environment is no remote shell and would not select the device
  // flow by itself.
  o.method = SignInMethod::Device;
  // Only the sender is kept; the receiver is destroyed with the temporary pair, so the channel is
  // closed before the sign-in starts.
  o.instructions = velmora_program::account_auth::ProgressChannel::open().first;
  auto r = login("docs", std::move(o), dovek_env::Environment({}, home()));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(opened_.load(), 0);
}

TEST_F(McpLoginTest, LogoutForgetsOneServersSignIn) {
  auto paths = *dovek_config::paths::Paths::from_root(state_root());
  std::filesystem::create_directories(state_root() / "mcp-auth");
  std::ofstream(paths.mcp_auth_file("docs")) << "{}";
  std::ofstream(paths.mcp_auth_file("plain")) << "{}";
  // The name becomes part of a file name, so separators, dots, blanks and the empty name are
  // refused; "../docs" would otherwise point outside the folder.
  for (const char* bad : {"a/b", "a.b", "a b", "", "../docs"}) {
    auto r = velmora_program::mcp_oauth::remove_credential(paths, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().display().starts_with("mcp server name")) << r.error().display();
  }
  // None of the refused names may have removed anything.
  EXPECT_TRUE(std::filesystem::exists(paths.mcp_auth_file("docs")));
  ASSERT_TRUE(velmora_program::mcp_oauth::remove_credential(paths, "docs"));
  EXPECT_FALSE(std::filesystem::exists(paths.mcp_auth_file("docs")));
  EXPECT_TRUE(std::filesystem::exists(paths.mcp_auth_file("plain")));
  EXPECT_TRUE(velmora_program::mcp_oauth::remove_credential(paths, "docs"));  // nothing stored counts as signed out
}

}  // namespace
}  // namespace velmora::mcp_oauth
