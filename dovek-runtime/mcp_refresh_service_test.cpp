// The per-turn refresh of managed connectors against a fake managed-agents service on
// 127.0.0.1 whose connectors answer MCP, with the real MCP manager.

#include <gtest/gtest.h>

#include <set>

#include "async/runtime.h"
#include "async/task.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-auth/error.h"
#include "dovek-mcp/manager.h"
#include "dovek-runtime/composite/dispatch.h"
#include "dovek-runtime/mcp_refresh.h"
#include "dovek-runtime/mcp_refresh_testing.h"
#include "dovek-runtime/plugins/plugins.h"
#include "dovek-tools/registry.h"
#include "log/log.h"
#include "testing/temp_home.h"

namespace dovek_runtime::mcp_refresh {
namespace {

using dovek_config::mcp::McpServerSource;
using dovek_mcp::manager::McpManager;
using dovek_mcp::manager::ServerState;
using dovek_mcp::refresh::TurnIntegrations;
using mcp_refresh_testing::FakeCredentials;
using mcp_refresh_testing::FakeManagedAgents;
using std::chrono::seconds;

const std::string kAccount = "https://issuer.example\nuser-1";

std::string connection(std::string_view id, bool connected, std::string_view name = "Name") {
  return R"({"id":")" + std::string(id) + R"(","display_name":")" + std::string(name) + R"(","connected":)" +
         (connected ? "true" : "false") + "}";
}

std::set<std::string> names(const McpManager& m) {
  std::set<std::string> out;
  for (const auto& [name, st] : m.servers) out.insert(name);
  return out;
}

size_t warnings(const dovek_log::Capture& log, std::string_view message) {
  size_t n = 0;
  for (const auto& e : log.events())
    if (e.level == dovek_log::Level::Warn && e.target == "dovek_runtime::plugins::connectors" && e.message == message)
      ++n;
  return n;
}

// The interval the refresh chose: the seconds until its due time, rounded up, with room for a
// slow machine between the refresh and this check (30 and 60 stay apart).
long interval_of(const McpManager& m) {
  EXPECT_TRUE(m.last_refresh);
  if (!m.last_refresh) return -1;
  long left = std::chrono::ceil<seconds>(m.last_refresh->due - std::chrono::steady_clock::now()).count();
  return left > 50 ? 60 : left > 20 ? 30 : left;
}

ServerState user_server(bool failed = false) {
  dovek_mcp::manager::CrashedServerConfig info;
  if (failed) return ServerState{ServerState::Failed{{}, "exited", info}};
  return ServerState{ServerState::Disabled{info}};
}

ServerState managed_server(std::string id) {
  dovek_mcp::manager::CrashedServerConfig info;
  info.source.value = McpServerSource::ManagedConnector{std::move(id), "", {}, {}};
  return ServerState{ServerState::Disabled{info}};
}

std::optional<McpServerSource::ManagedConnector> connector_of(const McpManager& m, const std::string& name) {
  auto snap = m.snapshot();
  auto it = snap.find(name);
  if (it == snap.end()) return std::nullopt;
  const auto* record = std::get_if<McpServerSource::ManagedConnector>(&it->second.source.value);
  if (!record) return std::nullopt;
  return *record;
}

// Public: the table of failures sets it up from lambdas.
class ManagedRefreshTest : public ::testing::Test {
 public:
  ManagedRefreshTest() { config_.development.managed_agents_url = agents_.base_url(); }

  dovek_config::paths::Paths paths() const { return dovek_config::paths::Paths::from_root(state_.path()).value(); }
  McpHost host() const {
    return {dovek_env::Environment({{"PATH", "/usr/bin:/bin"}}, {}),
            std::make_shared<const dovek_async::Executor>(rt_.blocking_executor())};
  }
  std::optional<ManagedAccount> account() const { return ManagedAccount{kAccount, credentials_}; }
  std::shared_ptr<ManagedRefresh> hook(std::optional<ManagedAccount> managed) const {
    return ManagedRefresh::create(paths(), config_, work_.path(), std::move(managed), host());
  }
  McpManager refresh(std::shared_ptr<const McpManager> manager, std::optional<std::string> organization = "org-1",
                     std::optional<ManagedAccount> managed = std::nullopt, bool signed_out = false) {
    if (!managed && !signed_out) managed = account();
    auto h = hook(std::move(managed));
    return dovek_async::spawn(rt_.executor(), h->refresh(std::move(manager), TurnIntegrations{organization, {}}))
        .wait();
  }
  McpManager refresh_empty() { return refresh(std::make_shared<const McpManager>()); }

  mutable dovek_async::Runtime rt_{2, 2};
  dovek_testing::TempDir state_, work_;
  dovek_config::Config config_;
  FakeManagedAgents agents_;
  std::shared_ptr<FakeCredentials> credentials_ = std::make_shared<FakeCredentials>(kAccount);
};

TEST_F(ManagedRefreshTest, TwoConnectionsSharingAnIdAreBothSkipped) {
  agents_.set_connections("[" + connection("dup", true) + "," + connection("drive", true) + "," +
                          connection("dup", false) + "]");
  agents_.serve_connector("drive");
  agents_.serve_connector("dup");
  dovek_log::Capture log;
  auto m = refresh_empty();
  EXPECT_EQ(names(m), std::set<std::string>{"velmora_drive"});
  ASSERT_TRUE(std::holds_alternative<ServerState::Running>(m.servers.at("velmora_drive").value));
  EXPECT_EQ(m.tool_snapshots("velmora_drive").at(0).qualified_name, "mcp__velmora_drive__search");
  EXPECT_EQ(warnings(log, "Skipping ambiguous managed connector ID"), 1u);
  EXPECT_EQ(agents_.listing_tokens(), std::vector<std::string>{"tok-1"});
  for (const auto& t : agents_.connector_tokens()) EXPECT_EQ(t, "tok-1");
  ASSERT_TRUE(m.last_refresh);
  EXPECT_EQ(m.last_refresh->organization, "org-1");
  EXPECT_EQ(m.last_refresh->epoch, plugins::INTEGRATIONS_EPOCH.load());
  EXPECT_EQ(interval_of(m), 60);
}

TEST_F(ManagedRefreshTest, OnlyValidServiceIdsBecomeServers) {
  std::vector<std::string> valid = {"google_drive", "a-1", std::string(64, 'a')};
  std::vector<std::string> invalid = {"_drive",   "drive_", "google__drive",     "Drive",
                                      "drive.v2", "",       std::string(65, 'a')};
  std::string data = "[";
  for (const auto* set : {&valid, &invalid})
    for (const auto& id : *set) data += (data.size() > 1 ? "," : "") + connection(id, false);
  agents_.set_connections(data + "]");
  dovek_log::Capture log;
  auto m = refresh_empty();
  std::set<std::string> want;
  for (const auto& id : valid) want.insert("velmora_" + id);
  EXPECT_EQ(names(m), want);
  EXPECT_EQ(warnings(log, "Skipping managed connector with invalid service ID"), invalid.size());
}

TEST_F(ManagedRefreshTest, DisplayNamesLoseControlCharactersAndStopAt160) {
  agents_.set_connections("[" + connection("drive", true, std::string(100, 'a') + "\\t" + std::string(100, 'b')) + "]");
  agents_.serve_connector("drive");
  auto m = refresh_empty();
  auto record = connector_of(m, "velmora_drive");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->display_name, std::string(100, 'a') + std::string(60, 'b'));
  EXPECT_EQ(record->service_id, "drive");
  EXPECT_EQ(record->organization, "org-1");
}

TEST_F(ManagedRefreshTest, WithoutAManagedAccountOnlyTheManagedServersGo) {
  auto before = std::make_shared<McpManager>();
  before->servers.emplace("mine", user_server());
  before->servers.emplace("velmora_old", managed_server("old"));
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
         t.credentials_->push(std::unexpected(Error::credential_provider("the parent process is gone")));
       },
       Error::credential_provider("the parent process is gone").to_string()},
      {"credential of another account",
       [](ManagedRefreshTest& t) {
         t.credentials_->push(*credentials::AccessCredential::create("tok-x", "https://issuer.example\nuser-2"));
       },
       auth},
      {"listing refused by the service", [](ManagedRefreshTest& t) { t.agents_.push_listing(500, "down"); }, discovery},
      {"token expired twice",
       [](ManagedRefreshTest& t) {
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
    t.config_ = {};
    t.config_.development.managed_agents_url = agents_.base_url();
    t.credentials_ = std::make_shared<FakeCredentials>(kAccount);
    c.setup(t);
    auto before = std::make_shared<McpManager>();
    before->servers.emplace("mine", user_server());
    before->servers.emplace("velmora_old", managed_server("old"));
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
    if (c.message != "config error: ") {
      EXPECT_EQ(failed->reason, c.message) << c.name;
    }
    auto record = connector_of(m, entry);
    ASSERT_TRUE(record) << c.name;
    EXPECT_EQ(record->organization, "org-1") << c.name;
    EXPECT_EQ(interval_of(m), 30) << c.name;
  }
}

TEST_F(ManagedRefreshTest, AnExpiredTokenIsRenewedOnceWithTheRejectedTokenAsStale) {
  agents_.push_listing(401, R"({"message":"expired"})");
  agents_.set_connections("[" + connection("drive", true) + "]");
  agents_.serve_connector("drive");
  auto m = refresh_empty();
  ASSERT_TRUE(m.servers.count("velmora_drive"));
  EXPECT_TRUE(std::holds_alternative<ServerState::Running>(m.servers.at("velmora_drive").value));
  EXPECT_EQ(credentials_->requests(), (std::vector<std::optional<std::string>>{std::nullopt, "tok-1"}));
  EXPECT_EQ(agents_.listing_tokens(), (std::vector<std::string>{"tok-1", "tok-2"}));
  ASSERT_FALSE(agents_.connector_tokens().empty());
  EXPECT_EQ(agents_.connector_tokens().front(), "tok-2");
}

TEST_F(ManagedRefreshTest, AManagedConnectorThatCannotStartBringsTheNextRefreshForward) {
  struct Case {
    std::string name;
    bool connector_served;
    bool user_server_failed;
    long due;
  } cases[] = {
      {"every server up", true, false, 60},
      {"a managed connector down", false, false, 30},
      {"only the user's own server down", true, true, 60},
  };
  for (const auto& c : cases) {
    FakeManagedAgents agents;
    config_.development.managed_agents_url = agents.base_url();
    agents.set_connections("[" + connection("drive", true) + "]");
    if (c.connector_served) agents.serve_connector("drive");
    auto before = std::make_shared<McpManager>();
    before->servers.emplace("mine", user_server(c.user_server_failed));
    auto m = refresh(before);
    EXPECT_EQ(names(m), (std::set<std::string>{"mine", "velmora_drive"})) << c.name;
    EXPECT_EQ(interval_of(m), c.due) << c.name;
  }
}

TEST_F(ManagedRefreshTest, AConnectorStillRunningUnchangedIsKept) {
  agents_.set_connections("[" + connection("drive", true) + "]");
  agents_.serve_connector("drive");
  auto first = std::make_shared<const McpManager>(refresh_empty());
  size_t contacts = agents_.connector_tokens().size();
  auto second = refresh(first);
  const auto& a = std::get<ServerState::Running>(first->servers.at("velmora_drive").value);
  const auto& b = std::get<ServerState::Running>(second.servers.at("velmora_drive").value);
  EXPECT_EQ(a.runtime, b.runtime);
  EXPECT_EQ(agents_.connector_tokens().size(), contacts);  // no second handshake
}

// The hook as a session's composite dispatch uses it before each turn.
class SessionRefreshTest : public ManagedRefreshTest {
 protected:
  SessionRefreshTest() {
    agents_.set_connections("[" + connection("drive", true) + "]");
    agents_.serve_connector("drive");
    auto ctx = std::make_shared<dovek_tools::registry::ToolContext>();
    ctx->workspace_root = work_.path();
    ctx->state_root = state_.path();
    auto registry = std::make_shared<const dovek_tools::registry::ToolRegistry>(ctx);
    auto manager =
        std::make_shared<const McpManager>(attach(McpManager{}, paths(), config_, work_.path(), account(), host()));
    dispatch_ =
        mcp::build_composite_dispatch(registry, manager, nullptr, dovek_config::IntegrationsConfig{"org-1", {}});
  }
  void turn() { dovek_async::spawn(rt_.executor(), dispatch_->prepare_turn({})).wait(); }
  std::shared_ptr<const McpManager> manager() const { return dispatch_->state()->manager; }
  static bool has_managed(const McpManager& m) {
    for (const auto& [name, snap] : m.snapshot())
      if (std::holds_alternative<McpServerSource::ManagedConnector>(snap.source.value)) return true;
    return false;
  }

  std::shared_ptr<composite::CompositeDispatch> dispatch_;
};

TEST_F(SessionRefreshTest, AChangedEpochRefreshesAtTheNextTurn) {
  turn();
  EXPECT_EQ(agents_.listing_tokens().size(), 1u);
  EXPECT_TRUE(manager()->servers.count("velmora_drive"));
  turn();
  EXPECT_EQ(agents_.listing_tokens().size(), 1u);                       // not due for 60 seconds
  plugins::INTEGRATIONS_EPOCH.fetch_add(1, std::memory_order_acq_rel);  // a plugin was installed
  turn();
  EXPECT_EQ(agents_.listing_tokens().size(), 2u);
  EXPECT_EQ(manager()->last_refresh->epoch, plugins::INTEGRATIONS_EPOCH.load());
}

TEST_F(SessionRefreshTest, AnotherOrganizationDropsTheManagedServersBeforeListing) {
  turn();
  ASSERT_TRUE(has_managed(*manager()));
  std::optional<bool> managed_while_listing;
  agents_.on_listing([&] { managed_while_listing = has_managed(*manager()); });
  dispatch_->set_turn_integrations(TurnIntegrations{"org-2", {}});
  turn();
  EXPECT_EQ(managed_while_listing, false);
  EXPECT_EQ(manager()->last_refresh->organization, "org-2");
  auto record = connector_of(*manager(), "velmora_drive");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->organization, "org-2");
}

TEST_F(ManagedRefreshTest, TheOneShotStartUpRefreshesAtOnceOnlyForAnAccountWithCredentials) {
  agents_.set_connections("[" + connection("drive", true) + "]");
  agents_.serve_connector("drive");
  config_.integrations = dovek_config::IntegrationsConfig{"org-9", {}};
  auto discover = [&](std::optional<ManagedAccount> managed) {
    auto m = dovek_async::spawn(rt_.executor(),
                                mcp::discover_servers(paths(), config_, work_.path(), std::move(managed), host()))
                 .wait();
    EXPECT_TRUE(m) << m.error().to_string();
    return *m;
  };
  auto without = discover(ManagedAccount{kAccount, nullptr});
  EXPECT_FALSE(without->refresh);
  EXPECT_FALSE(without->servers.count("velmora_drive"));
  EXPECT_TRUE(agents_.listing_tokens().empty());

  auto with = discover(account());
  EXPECT_TRUE(with->refresh);
  EXPECT_TRUE(with->servers.count("velmora_drive"));
  ASSERT_TRUE(with->last_refresh);
  EXPECT_EQ(with->last_refresh->organization, "org-9");
  EXPECT_EQ(agents_.listing_tokens().size(), 1u);
}

}  // namespace
}  // namespace dovek_runtime::mcp_refresh
