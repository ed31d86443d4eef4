/*
 * Runs each kind of dialog request through mcp_actions::run with a real configuration file, token
 * files and a fake issuer in a temporary home. The run_action helper loads the configuration
 * afresh, waits for the action and leaves its progress and opened pages in the fixture, where
 * tests compare them with the answer. Answers are compared as text, so a mismatch prints the error
 * itself.
 */
#include "dovek-chat/app/mcp/mcp_actions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "async/runtime.h"
#include "async/task.h"
#include "config/config.h"
#include "dovek-auth/fake_issuer_testing.h"
#include "dovek-auth/refresh.h"
#include "dovek-auth/storage.h"
#include "testing/signed_in.h"
#include "testing/temp_home.h"

namespace dovek_chat::app::mcp::mcp_actions {
namespace {

namespace req = dovek_tui::mcp_dialog::request;
namespace update = dovek_tui::slash::mcp_view::action_update;
using dovek_tui::slash::mcp_view::McpDialogActionUpdate;
using Answer = std::expected<McpRefresh, std::string>;

// The answer as text, for readable failures.
std::string shown(const Answer& a) { return a ? "refresh " + std::to_string(int(*a)) : "error: " + a.error(); }

class McpActionsTest : public dovek_testing::TempHomeTest {
 protected:
  McpActionsTest() {
    // The default server is started by a command and has no OAuth settings, enough for switching
    // and clearing.
    write_config("[mcp.servers.docs]\ncommand = \"docs-server\"\n");
    auto storage = std::make_shared<dovek_auth::storage::file::FileStorage>(dovek_testing::auth_file(state_root()));
    auto t = issuer_.fresh_login("access-main", "refresh-main");
    EXPECT_TRUE(storage->save(t));
    // Taken from the login just stored, so sign-ins pass the account check until a test changes
    // this field.
    account_ = *t.account_id();
    refresher_ = std::make_shared<dovek_auth::refresh::AuthRefresher>(
        *dovek_auth::refresh::AuthRefresher::create(issuer_.config(), storage, rt_.blocking_executor()));
  }

  // Replaces the whole file. The temporary stream closes at the end of the statement, so the text
  // is on disk before the next load.
  void write_config(const std::string& text) { std::ofstream(state_root() / "config.toml") << text; }
  std::string config_text() { return dovek_testing::read_file(state_root() / "config.toml"); }

  // Runs `request` with the configuration now on disk; the progress it sent goes to `sent_`.
  Answer run_action(dovek_tui::mcp_dialog::McpDialogRequest request,
                    dovek_env::Environment env = dovek_env::Environment({}, std::nullopt)) {
    auto paths = *dovek_config::paths::Paths::from_root(state_root());
    // Loaded again for every action, so a test sees the effect of its own write_config and of
    // earlier switches.
    auto config = dovek_config::Config::load(paths);
    EXPECT_TRUE(config.has_value());
    auto updates = [this](McpDialogActionUpdate u) {
      // Progress and the opener can run on the runtime's threads, so both take the lock. Tests
      // read the vectors without it, but only after the action has finished.
      std::lock_guard lock(mu_);
      sent_.push_back(std::move(u));
    };
    auto opener = [this](const std::string& url) -> std::expected<void, std::string> {
      std::lock_guard lock(mu_);
      opened_.push_back(url);
      // Fails on purpose after recording the address, so a successful ManageAccount also proves
      // that a failed open does not fail the action.
      return std::unexpected(std::string("no browser here"));
    };
    return dovek_async::spawn(rt_.executor(),
                              run(std::move(request), updates,
                                  {.paths = paths,
                                   .config = std::make_shared<const dovek_config::Config>(std::move(*config)),
                                   .refresher = refresher_,
                                   .account = account_,
                                   .env = std::move(env),
                                   .blocking = rt_.blocking_executor(),
                                   .opener = opener}))
        .wait();
  }

  dovek_auth::testing_fakes::FakeIssuer issuer_;
  // Declared before the refresher, which was built with this runtime's executor, so the refresher
  // is released first.
  dovek_async::Runtime rt_{2, 2};
  std::shared_ptr<dovek_auth::refresh::AuthRefresher> refresher_;
  std::string account_;
  std::mutex mu_;
  std::vector<McpDialogActionUpdate> sent_;
  std::vector<std::string> opened_;
};

TEST_F(McpActionsTest, SwitchingAServerEditsTheConfigurationAndAsksForAReload) {
  EXPECT_EQ(shown(run_action(req::SetEnabled{"docs", false})), shown(Answer(McpRefresh::Reload)));
  // Checks the position as well as the value: the switch goes directly under its own table's
  // header, where it cannot end up in another table.
  EXPECT_NE(config_text().find("[mcp.servers.docs]\nenabled = false\n"), std::string::npos) << config_text();
  EXPECT_EQ(shown(run_action(req::SetEnabled{"docs", true})), shown(Answer(McpRefresh::Reload)));
  EXPECT_EQ(config_text().find("enabled = false"), std::string::npos) << config_text();

  // The dialog names the built-in servers with their prefix.
  EXPECT_EQ(shown(run_action(req::SetEnabled{"builtin/chrome", true})), shown(Answer(McpRefresh::Reload)));
  EXPECT_NE(config_text(), "[mcp.servers.docs]\ncommand = \"docs-server\"\n");

  // Refused names must leave the file byte for byte as it was. Plain "chrome" is refused although
  // "builtin/chrome" was accepted, since no configured table has that name.
  const auto before = config_text();
  EXPECT_EQ(shown(run_action(req::SetEnabled{"chrome", false})),
            shown(Answer(std::unexpected(std::string("unknown MCP server 'chrome'")))));
  EXPECT_EQ(shown(run_action(req::SetEnabled{"nobody", true})),
            shown(Answer(std::unexpected(std::string("unknown MCP server 'nobody'")))));
  EXPECT_EQ(config_text(), before);
  // A switch has only a result and reports no progress, whether it succeeds or fails.
  EXPECT_TRUE(sent_.empty());
}

TEST_F(McpActionsTest, ClearingAuthenticationRemovesTheServersTokenFileOnly) {
  // No sign-in has run in this test, so the directory and the token files are made by hand.
  std::filesystem::create_directories(state_root() / "mcp-auth");
  std::ofstream(state_root() / "mcp-auth" / "docs.json") << "{}";
  std::ofstream(state_root() / "mcp-auth" / "other.json") << "{}";
  EXPECT_EQ(shown(run_action(req::ClearAuthentication{"docs"})), shown(Answer(McpRefresh::Reload)));
  EXPECT_FALSE(std::filesystem::exists(state_root() / "mcp-auth" / "docs.json"));
  // Another server's token and the account's own login have to survive; only docs.json belongs to
  // the cleared server.
  EXPECT_TRUE(std::filesystem::exists(state_root() / "mcp-auth" / "other.json"));
  EXPECT_TRUE(std::filesystem::exists(dovek_testing::auth_file(state_root())));
  // Signed out already counts as done; a name that is no file name is refused.
  EXPECT_EQ(shown(run_action(req::ClearAuthentication{"docs"})), shown(Answer(McpRefresh::Reload)));
  // Joined to mcp-auth, this name would climb into the state root, so the account's login is
  // checked once more.
  auto refused = run_action(req::ClearAuthentication{"../auth"});
  EXPECT_FALSE(refused);
  EXPECT_TRUE(std::filesystem::exists(dovek_testing::auth_file(state_root())));
}

TEST_F(McpActionsTest, ReconnectingIsTheReloadItself) {
  // The name plays no part in a reconnect: an empty one gives the same answer as a configured
  // server.
  EXPECT_EQ(shown(run_action(req::Reconnect{""})), shown(Answer(McpRefresh::Reload)));
  EXPECT_EQ(shown(run_action(req::Reconnect{"docs"})), shown(Answer(McpRefresh::Reload)));
}

TEST_F(McpActionsTest, ManagingTheAccountShowsAndOpensTheConnectionsPage) {
  struct Case {
    std::string config;
    Answer answer;
    // Empty when the action must fail; then neither progress nor an opened page is allowed.
    std::optional<std::string> page;
  };
  const Case cases[] = {
      {"", McpRefresh::None, "https://app.velmora.dev/plugins?tab=connections"},
      {"[integrations]\nconnections_url = \"http://127.0.0.1:7/c\"\n", McpRefresh::None, "http://127.0.0.1:7/c"},
      {"[development]\nmanaged_agents_url = \"https://agents.staging.example\"\n",
       std::unexpected(
           std::string("Set integrations.connections_url to this environment's browser account-management page.")),
       std::nullopt},
      {"[integrations]\nconnections_url = \"http://accounts.example/c\"\n",
       std::unexpected(std::string("Account management requires HTTPS or loopback HTTP")), std::nullopt},
  };
  for (const auto& c : cases) {
    write_config(c.config);
    // The records grow with every action, so they are emptied before each case.
    sent_.clear();
    opened_.clear();
    // None of these configurations has a server called "notion"; the action does not look it up.
    EXPECT_EQ(shown(run_action(req::ManageAccount{"notion"})), shown(c.answer)) << c.config;
    if (!c.page) {
      EXPECT_TRUE(sent_.empty()) << c.config;
      EXPECT_TRUE(opened_.empty()) << c.config;
      continue;
    }
    EXPECT_EQ(sent_, std::vector<McpDialogActionUpdate>{update::OpenUrl{*c.page}}) << c.config;
    // A browser that does not open leaves the page on the dialog.
    EXPECT_EQ(opened_, std::vector<std::string>{*c.page}) << c.config;
  }
}

TEST_F(McpActionsTest, ADeviceSignInSendsItsCodeToTheDialog) {
  // No pending answers, so the first poll already gets the tokens.
  issuer_.device_pending_polls = 0;
  // Replaces the fixture's configuration, so the docs table is written again for the error case
  // below. The issuer is the one that issued the account's login.
  write_config("[development]\nauth_issuer = \"" + issuer_.issuer() +
               "\"\n\n[mcp.servers.notes]\ntransport = \"streamable_http\"\nurl = \"https://notes.example.test/mcp\"\n"
               "oauth_audience = \"notes-api\"\noauth_client = \"velmora-dovek\"\noauth_scopes = [\"read\", "
               "\"offline_access\"]\n\n[mcp.servers.docs]\ncommand = \"docs-server\"\n");
  // SSH_TTY marks a remote shell, which makes the automatic method choose a device code over a
  // browser.
  auto remote = dovek_env::Environment({{"SSH_TTY", "/dev/pts/9"}}, home());
  EXPECT_EQ(shown(run_action(req::Authenticate{"notes"}, remote)), shown(Answer(McpRefresh::Reload)));
  const McpDialogActionUpdate code =
      update::DeviceCode{issuer_.issuer() + "/device", "ABCD-EFGH", issuer_.issuer() + "/device?user_code=ABCD-EFGH"};
  EXPECT_EQ(sent_, std::vector<McpDialogActionUpdate>{code});
  EXPECT_TRUE(std::filesystem::exists(state_root() / "mcp-auth" / "notes.json"));
  // The device path shows its address on the dialog and leaves the opener alone.
  EXPECT_TRUE(opened_.empty());

  // Sign-in errors keep their texts.
  sent_.clear();
  // "docs" exists but lacks OAuth settings, while "nope" has no table at all, so the two texts
  // differ.
  EXPECT_EQ(shown(run_action(req::Authenticate{"docs"}, remote)),
            shown(Answer(std::unexpected(std::string("MCP server 'docs' is not configured for OAuth login — set "
                                                     "`oauth_audience`, `oauth_client`, and `oauth_scopes` on a "
                                                     "`streamable_http` server")))));
  EXPECT_EQ(shown(run_action(req::Authenticate{"nope"}, remote)),
            shown(Answer(
                std::unexpected(std::string("unknown MCP server 'nope' (add an `[mcp.servers.nope]` table first)")))));
  // A sign-in to another account since the session started goes no further.
  account_ = "someone-else";
  // Only the account passed in has changed; the stored login is still the issuer's. That mismatch
  // alone stops the sign-in.
  EXPECT_EQ(shown(run_action(req::Authenticate{"notes"}, remote)),
            shown(Answer(std::unexpected(std::string("Velmora account changed; restart the session")))));
  // Emptied after the successful sign-in, so this shows that none of the three failures got as far
  // as a device code.
  EXPECT_TRUE(sent_.empty());
}

}  // namespace
}  // namespace dovek_chat::app::mcp::mcp_actions
