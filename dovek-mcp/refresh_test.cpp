// Assembly of a new manager for the per-turn refresh of managed connectors.

#include <gtest/gtest.h>

#include "dovek-mcp/connection.h"
#include "dovek-mcp/manager.h"

namespace dovek_mcp::manager {
namespace {

using dovek_config::mcp::McpServerSource;
using dovek_config::mcp::ResolvedMcpTransport;

// A managed connector with a fixed token and no OAuth or headers, the kind that can be reused when
// nothing compared has changed.
ResolvedMcpServerConfig connector(std::string url, std::optional<uint64_t> tool_timeout = {}) {
  ResolvedMcpServerConfig cfg;
  cfg.transport.value = ResolvedMcpTransport::StreamableHttp{std::move(url), "tok", {}, {}};
  cfg.source.value = McpServerSource::ManagedConnector{};
  cfg.tool_timeout_sec = tool_timeout;
  return cfg;
}

// The runtime is built from `cfg` first and only then is `cfg` moved into the state; the other way
// round it would see a moved-from config.
ServerState running(ResolvedMcpServerConfig cfg) {
  auto rt =
      std::make_shared<connection::ServerRuntime>(cfg, connection::ConnectionAuth{}, "x", StartContext{}, nullptr);
  return {ServerState::Running{std::move(rt), {}, std::move(cfg)}};
}

// The expected lists are sorted by name, as `servers` iterates.
std::vector<std::string> names(const McpManager& m) {
  std::vector<std::string> out;
  for (const auto& [n, s] : m.servers) out.push_back(n);
  return out;
}

TEST(ManagedRefreshTest, ReusesOnlyUnchangedRunningConnectors) {
  McpManager m;
  m.servers.emplace("a", running(connector("https://a")));
  m.servers.emplace("b", running(connector("https://b")));
  m.servers.emplace("c", running(connector("https://c")));
  m.servers.emplace(
      "d", ServerState{ServerState::Failed{{}, "boom", CrashedServerConfig::from_config(connector("https://d"))}});
  // The source is left at its default, so this stands for a server of the user that no refresh may
  // drop.
  ResolvedMcpServerConfig configured;
  configured.transport.value = ResolvedMcpTransport::Stdio{"x", {}, {}};
  m.servers.emplace("local", running(configured));

  auto a = connector("https://a");
  a.startup_timeout_sec = 30;  // not compared
  // Each entry but "a" misses for a different reason: "b" has a timeout of 9 where the running one
  // has none, "c" has another URL, "d" is known but failed, and "e" is not known at all.
  std::map<std::string, ResolvedMcpServerConfig> wanted{{"a", a},
                                                        {"b", connector("https://b", 9)},
                                                        {"c", connector("https://c2")},
                                                        {"d", connector("https://d")},
                                                        {"e", connector("https://e")}};
  auto reusable = m.take_reusable_managed(wanted);
  EXPECT_EQ(names(reusable), (std::vector<std::string>{"a"}));
  // Reused entries are taken out of `wanted`, so what is left is exactly the set that still needs
  // a new connection.
  std::vector<std::string> left;
  for (const auto& [n, c] : wanted) left.push_back(n);
  EXPECT_EQ(left, (std::vector<std::string>{"b", "c", "d", "e"}));
  // The reused server shares the live connection.
  EXPECT_EQ(std::get<ServerState::Running>(reusable.servers.at("a").value).runtime,
            std::get<ServerState::Running>(m.servers.at("a").value).runtime);

  // `m` still holds all its servers after the take. "d" is dropped too: a failed connector counts
  // as managed by its source, whatever its state.
  EXPECT_EQ(names(m.without_managed()), (std::vector<std::string>{"local"}));
  McpManager fresh;
  // "a" clashes with the reused entry on purpose, to show that merged prefers the newcomer.
  fresh.servers.emplace("a", running(connector("https://other")));
  fresh.servers.emplace("e", running(connector("https://e")));
  auto joined = std::move(reusable).merged(std::move(fresh));
  EXPECT_EQ(std::get<ServerState::Running>(joined.servers.at("a").value).config, connector("https://other"));
  // "b", "c" and "d" disappear because the managed set is replaced as a whole, not added to;
  // "local" stays.
  auto next = m.replace_managed(std::move(joined));
  EXPECT_EQ(names(next), (std::vector<std::string>{"a", "e", "local"}));
}

}  // namespace
}  // namespace dovek_mcp::manager
