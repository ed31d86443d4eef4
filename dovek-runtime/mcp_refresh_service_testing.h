#pragma once

// The fixture of the managed connector refresh tests: a fake managed-agents service, a scripted
// credential provider and the real MCP manager; compiled once for the test sources that share it.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "async/runtime.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-mcp/manager.h"
#include "dovek-runtime/mcp_refresh.h"
#include "dovek-runtime/mcp_refresh_testing.h"
#include "testing/temp_home.h"

namespace dovek_log {
class Capture;
}

namespace dovek_runtime::mcp_refresh_testing {

extern const std::string kAccount;

// One connection of the listing, as JSON.
std::string connection(std::string_view id, bool connected, std::string_view name = "Name");
std::set<std::string> names(const dovek_mcp::manager::McpManager& m);
// The connectors' warnings with this message so far.
size_t warnings(const dovek_log::Capture& log, std::string_view message);
// The interval the refresh chose: the seconds until its due time, rounded up, with room for a
// slow machine between the refresh and this check (30 and 60 stay apart).
long interval_of(const dovek_mcp::manager::McpManager& m);
dovek_mcp::manager::ServerState user_server(bool failed = false);
dovek_mcp::manager::ServerState managed_server(std::string id);
std::optional<dovek_config::mcp::McpServerSource::ManagedConnector> connector_of(
    const dovek_mcp::manager::McpManager& m, const std::string& name);

// Public: the table of failures sets it up from lambdas.
class ManagedRefreshTest : public ::testing::Test {
 public:
  ManagedRefreshTest();
  ~ManagedRefreshTest() override;

  dovek_config::paths::Paths paths() const;
  mcp::McpHost host() const;
  std::optional<mcp::ManagedAccount> account() const;
  std::shared_ptr<mcp_refresh::ManagedRefresh> hook(std::optional<mcp::ManagedAccount> managed) const;
  dovek_mcp::manager::McpManager refresh(std::shared_ptr<const dovek_mcp::manager::McpManager> manager,
                                         std::optional<std::string> organization = "org-1",
                                         std::optional<mcp::ManagedAccount> managed = std::nullopt,
                                         bool signed_out = false);
  dovek_mcp::manager::McpManager refresh_empty();

  mutable dovek_async::Runtime rt_{2, 2};
  dovek_testing::TempDir state_, work_;
  dovek_config::Config config_;
  FakeManagedAgents agents_;
  std::shared_ptr<FakeCredentials> credentials_;
};

}  // namespace dovek_runtime::mcp_refresh_testing
