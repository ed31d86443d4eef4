// The managed connector refresh over time: when the next refresh is due, what a refresh keeps,
// and the hook as a session's composite dispatch and the start-up discovery use it.

#include <gtest/gtest.h>

#include "async/task.h"
#include "dovek-runtime/composite/session_dispatch.h"
#include "dovek-runtime/mcp_refresh_service_testing.h"
#include "dovek-runtime/plugins/plugins.h"
#include "dovek-tools/registry.h"

namespace dovek_runtime::mcp_refresh {
namespace {

using dovek_config::mcp::McpServerSource;
using dovek_mcp::manager::McpManager;
using dovek_mcp::manager::ServerState;
using dovek_mcp::refresh::TurnIntegrations;
using mcp_refresh_testing::connection;
using mcp_refresh_testing::connector_of;
using mcp_refresh_testing::FakeManagedAgents;
using mcp_refresh_testing::interval_of;
using mcp_refresh_testing::kAccount;
using mcp_refresh_testing::ManagedRefreshTest;
using mcp_refresh_testing::names;
using mcp_refresh_testing::user_server;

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
    agents.set_connections("[" + connection("drive", /*connected=*/true) + "]");
    if (c.connector_served) agents.serve_connector("drive");
    auto before = std::make_shared<McpManager>();
    before->servers.emplace("mine", user_server(c.user_server_failed));
    auto m = refresh(before);
    EXPECT_EQ(names(m), (std::set<std::string>{"mine", "velmora_drive"})) << c.name;
    EXPECT_EQ(interval_of(m), c.due) << c.name;
  }
}

TEST_F(ManagedRefreshTest, AConnectorStillRunningUnchangedIsKept) {
  agents_.set_connections("[" + connection("drive", /*connected=*/true) + "]");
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
    agents_.set_connections("[" + connection("drive", /*connected=*/true) + "]");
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
  agents_.set_connections("[" + connection("drive", /*connected=*/true) + "]");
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
