// The per-turn refresh of managed connectors against a fake managed-agents service on
// 127.0.0.1 whose connectors answer MCP, with the real MCP manager: which connections become
// servers, and the one entry that replaces them when the refresh fails.

#include <gtest/gtest.h>

#include "dovek-auth/error.h"
#include "dovek-runtime/mcp_refresh_service_testing.h"
#include "dovek-runtime/plugins/plugins.h"
#include "log/log.h"

namespace dovek_runtime::mcp_refresh {
namespace {

using dovek_mcp::manager::McpManager;
using dovek_mcp::manager::ServerState;
using mcp_refresh_testing::connection;
using mcp_refresh_testing::connector_of;
using mcp_refresh_testing::FakeCredentials;
using mcp_refresh_testing::interval_of;
using mcp_refresh_testing::kAccount;
using mcp_refresh_testing::managed_server;
using mcp_refresh_testing::ManagedRefreshTest;
using mcp_refresh_testing::names;
using mcp_refresh_testing::user_server;
using mcp_refresh_testing::warnings;

// The two entries for "dup" stand apart in the listing and differ in their connected flag, so the
// test covers duplicates that only sorting brings together and shows that the connected one is not
// preferred.
TEST_F(ManagedRefreshTest, TwoConnectionsSharingAnIdAreBothSkipped) {
  agents_.set_connections("[" + connection("dup", /*connected=*/true) + "," + connection("drive", /*connected=*/true) +
                          "," + connection("dup", /*connected=*/false) + "]");
  agents_.serve_connector("drive");
  // "dup" could be started too, so its absence below comes from the skip and not from a connector
  // that does not answer.
  agents_.serve_connector("dup");
  dovek_log::Capture log;
  auto m = refresh_empty();
  EXPECT_EQ(names(m), std::set<std::string>{"velmora_drive"});
  ASSERT_TRUE(std::holds_alternative<ServerState::Running>(m.servers.at("velmora_drive").value));
  EXPECT_EQ(m.tool_snapshots("velmora_drive").at(0).qualified_name, "mcp__velmora_drive__search");
  EXPECT_EQ(warnings(log, "Skipping ambiguous managed connector ID"), 1u);
  // One listing with the first token; no renewal took place.
  EXPECT_EQ(agents_.listing_tokens(), std::vector<std::string>{"tok-1"});
  for (const auto& t : agents_.connector_tokens()) EXPECT_EQ(t, "tok-1");
  ASSERT_TRUE(m.last_refresh);
  EXPECT_EQ(m.last_refresh->organization, "org-1");
  EXPECT_EQ(m.last_refresh->epoch, plugins::INTEGRATIONS_EPOCH.load());
  EXPECT_EQ(interval_of(m), 60);
}

TEST_F(ManagedRefreshTest, OnlyValidServiceIdsBecomeServers) {
  // Covers a single underscore, digits with a hyphen, and the full 64 bytes.
  std::vector<std::string> valid = {"google_drive", "a-1", std::string(64, 'a')};
  // One id for each way to fail: an underscore at the start, at the end or doubled, an upper-case
  // letter, a dot, nothing at all, and 65 bytes. They must stay distinct, since a repeated id
  // would be counted as ambiguous instead.
  std::vector<std::string> invalid = {"_drive",   "drive_", "google__drive",     "Drive",
                                      "drive.v2", "",       std::string(65, 'a')};
  std::string data = "[";
  // `data` is longer than its opening bracket from the second entry on, which places the commas.
  // The connections are not connected, so no connector has to be served for them; their entries
  // appear all the same.
  for (const auto* set : {&valid, &invalid})
    for (const auto& id : *set) data += (data.size() > 1 ? "," : "") + connection(id, /*connected=*/false);
  agents_.set_connections(data + "]");
  dovek_log::Capture log;
  auto m = refresh_empty();
  std::set<std::string> want;
  for (const auto& id : valid) want.insert("velmora_" + id);
  EXPECT_EQ(names(m), want);
  EXPECT_EQ(warnings(log, "Skipping managed connector with invalid service ID"), invalid.size());
}

TEST_F(ManagedRefreshTest, DisplayNamesLoseControlCharactersAndStopAt160) {
  agents_.set_connections(
      "[" + connection("drive", /*connected=*/true, std::string(100, 'a') + "\\t" + std::string(100, 'b')) + "]");
  agents_.serve_connector("drive");
  auto m = refresh_empty();
  auto record = connector_of(m, "velmora_drive");
  ASSERT_TRUE(record);
  // The listing carries the tab as a JSON escape. It is dropped without counting, so the limit of
  // 160 leaves 100 of "a" and 60 of "b".
  EXPECT_EQ(record->display_name, std::string(100, 'a') + std::string(60, 'b'));
  EXPECT_EQ(record->service_id, "drive");
  EXPECT_EQ(record->organization, "org-1");
}

TEST_F(ManagedRefreshTest, WithoutAManagedAccountOnlyTheManagedServersGo) {
  auto before = std::make_shared<McpManager>();
  before->servers.emplace("mine", user_server());
  before->servers.emplace("velmora_old", managed_server("old"));
  // Signed out is not a failure: the old managed server goes, the user's own stays, and nothing is
  // asked of the provider or the service. The interval is therefore the one after success.
  auto m = refresh(before, "org-1", std::nullopt, /*signed_out=*/true);
  EXPECT_EQ(names(m), std::set<std::string>{"mine"});
  EXPECT_TRUE(agents_.listing_tokens().empty());
  EXPECT_TRUE(credentials_->requests().empty());
  EXPECT_EQ(interval_of(m), 60);
}

TEST_F(ManagedRefreshTest, AFailureReplacesTheManagedSetByOneEntryThatSaysWhy) {
  const std::string discovery = "connected account discovery is unavailable";
  const std::string endpoint = "invalid plugin endpoint; use HTTPS or loopback HTTP";
  const std::string auth = "Velmora authentication is unavailable";
  struct Case {
    std::string name;
    std::function<void(ManagedRefreshTest&)> setup;
    std::string message;
    bool user_server_named_like_the_entry = false;
  } cases[] = {
      {"configuration that cannot be resolved",
       [](ManagedRefreshTest& t) {
         // The name "a__b" makes resolution fail, which comes before any endpoint or credential is
         // looked at.
         dovek_config::mcp::McpServersConfig servers;
         dovek_config::mcp::McpServerConfig bad;
         bad.command = "/bin/true";
         servers.servers.emplace("a__b", bad);
         t.config_.mcp = servers;
       },
       "config error: "},
      {"base URL with a path",
       [](ManagedRefreshTest& t) { t.config_.development.managed_agents_url = "https://agents.example/v1"; }, endpoint},
      {"base URL with a query",
       [](ManagedRefreshTest& t) { t.config_.development.managed_agents_url = "https://agents.example/?x=1"; },
       endpoint},
      {"base URL with a user name",
       [](ManagedRefreshTest& t) { t.config_.development.managed_agents_url = "https://me@agents.example/"; },
       endpoint},
      {"plain HTTP to a remote host",
       [](ManagedRefreshTest& t) { t.config_.development.managed_agents_url = "http://agents.example"; }, endpoint},
      {"signed out",
       [](ManagedRefreshTest& t) {
         t.credentials_->push(std::unexpected(Error::auth(dovek_auth::AuthError::not_logged_in())));
       },
       auth},
      {"credential provider that is not an account error",
       [](ManagedRefreshTest& t) {
         // Not a sign-in error, so its own text is shown instead of the fixed authentication
         // message.
         t.credentials_->push(std::unexpected(Error::credential_provider("the parent process is gone")));
       },
       Error::credential_provider("the parent process is gone").to_string()},
      {"credential of another account",
       [](ManagedRefreshTest& t) {
         // The credential itself is well formed, but its account is not the managed one; the
         // refresh turns that into a sign-in error.
         t.credentials_->push(*credentials::AccessCredential::create("tok-x", "https://issuer.example\nuser-2"));
       },
       auth},
      {"listing refused by the service", [](ManagedRefreshTest& t) { t.agents_.push_listing(500, "down"); }, discovery},
      {"token expired twice",
       [](ManagedRefreshTest& t) {
         // The first refusal leads to a renewal and the second ends the listing. The renewal
         // succeeded, so the entry speaks of discovery and not of authentication.
         t.agents_.push_listing(401, "{}");
         t.agents_.push_listing(401, "{}");
       },
       discovery},
      {"token expired twice, entry name taken",
       [](ManagedRefreshTest& t) {
         t.agents_.push_listing(401, "{}");
         t.agents_.push_listing(401, "{}");
       },
       discovery, true},
  };
  for (const auto& c : cases) {
    ManagedRefreshTest& t = *this;
    // The setups change the configuration and the credentials, so each case gets new ones. The
    // fake service is shared by all cases, so a case must use up every answer it queues, or the
    // next would receive it.
    t.config_ = {};
    t.config_.development.managed_agents_url = agents_.base_url();
    t.credentials_ = std::make_shared<FakeCredentials>(kAccount);
    c.setup(t);
    auto before = std::make_shared<McpManager>();
    before->servers.emplace("mine", user_server());
    before->servers.emplace("velmora_old", managed_server("old"));
    // With the plain name taken by a user's server, the entry moves to the name with one more
    // underscore and both must be present.
    if (c.user_server_named_like_the_entry) before->servers.emplace("velmora_integrations", user_server());
    std::string entry = c.user_server_named_like_the_entry ? "velmora_integrations_" : "velmora_integrations";

    auto m = refresh(before, "org-1");
    std::set<std::string> want = {"mine", entry};
    if (c.user_server_named_like_the_entry) want.insert("velmora_integrations");
    EXPECT_EQ(names(m), want) << c.name;
    const auto* failed =
        m.servers.count(entry) ? std::get_if<ServerState::Failed>(&m.servers.at(entry).value) : nullptr;
    ASSERT_TRUE(failed) << c.name;
    EXPECT_TRUE(failed->reason.starts_with(c.message)) << c.name << ": " << failed->reason;
    // Only the configuration error is compared by its beginning, since the resolver adds its own
    // text; the other messages must match in full.
    if (c.message != "config error: ") {
      EXPECT_EQ(failed->reason, c.message) << c.name;
    }
    auto record = connector_of(m, entry);
    ASSERT_TRUE(record) << c.name;
    EXPECT_EQ(record->organization, "org-1") << c.name;
    // Every failure shortens the interval to 30 seconds.
    EXPECT_EQ(interval_of(m), 30) << c.name;
  }
}

TEST_F(ManagedRefreshTest, AnExpiredTokenIsRenewedOnceWithTheRejectedTokenAsStale) {
  agents_.push_listing(401, R"({"message":"expired"})");
  agents_.set_connections("[" + connection("drive", /*connected=*/true) + "]");
  agents_.serve_connector("drive");
  auto m = refresh_empty();
  ASSERT_TRUE(m.servers.count("velmora_drive"));
  EXPECT_TRUE(std::holds_alternative<ServerState::Running>(m.servers.at("velmora_drive").value));
  // The first request names no stale token; the second names the one the service refused.
  EXPECT_EQ(credentials_->requests(), (std::vector<std::optional<std::string>>{std::nullopt, "tok-1"}));
  EXPECT_EQ(agents_.listing_tokens(), (std::vector<std::string>{"tok-1", "tok-2"}));
  ASSERT_FALSE(agents_.connector_tokens().empty());
  // The connector must be started with the renewed token, not with the one the refresh began with.
  EXPECT_EQ(agents_.connector_tokens().front(), "tok-2");
}

}  // namespace
}  // namespace dovek_runtime::mcp_refresh
