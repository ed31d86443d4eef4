#include "dovek-runtime/mcp_refresh_service_testing.h"

#include "async/task.h"
#include "log/log.h"

namespace dovek_runtime::mcp_refresh_testing {

using dovek_config::mcp::McpServerSource;
using dovek_mcp::manager::McpManager;
using dovek_mcp::manager::ServerState;
using dovek_mcp::refresh::TurnIntegrations;
using std::chrono::seconds;

const std::string kAccount = "https://issuer.example\nuser-1";

std::string connection(std::string_view id, bool connected, std::string_view name) {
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

long interval_of(const McpManager& m) {
  EXPECT_TRUE(m.last_refresh);
  if (!m.last_refresh) return -1;
  long left = std::chrono::ceil<seconds>(m.last_refresh->due - std::chrono::steady_clock::now()).count();
  return left > 50 ? 60 : left > 20 ? 30 : left;
}

ServerState user_server(bool failed) {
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

ManagedRefreshTest::ManagedRefreshTest() : credentials_(std::make_shared<FakeCredentials>(kAccount)) {
  config_.development.managed_agents_url = agents_.base_url();
}

ManagedRefreshTest::~ManagedRefreshTest() = default;

dovek_config::paths::Paths ManagedRefreshTest::paths() const {
  return dovek_config::paths::Paths::from_root(state_.path()).value();
}

mcp::McpHost ManagedRefreshTest::host() const {
  return {dovek_env::Environment({{"PATH", "/usr/bin:/bin"}}, {}),
          std::make_shared<const dovek_async::Executor>(rt_.blocking_executor())};
}

std::optional<mcp::ManagedAccount> ManagedRefreshTest::account() const {
  return mcp::ManagedAccount{kAccount, credentials_};
}

std::shared_ptr<mcp_refresh::ManagedRefresh> ManagedRefreshTest::hook(
    std::optional<mcp::ManagedAccount> managed) const {
  return mcp_refresh::ManagedRefresh::create(paths(), config_, work_.path(), std::move(managed), host());
}

McpManager ManagedRefreshTest::refresh(std::shared_ptr<const McpManager> manager,
                                       std::optional<std::string> organization,
                                       std::optional<mcp::ManagedAccount> managed, bool signed_out) {
  if (!managed && !signed_out) managed = account();
  auto h = hook(std::move(managed));
  return dovek_async::spawn(rt_.executor(), h->refresh(std::move(manager), TurnIntegrations{organization, {}})).wait();
}

McpManager ManagedRefreshTest::refresh_empty() { return refresh(std::make_shared<const McpManager>()); }

}  // namespace dovek_runtime::mcp_refresh_testing
