// Against real MCP servers from npm, installed by scripts/mcp-peers; skipped without them.

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-mcp/client/client.h"
#include "dovek-mcp/stdio_launch.h"
#include "testing/golden.h"
#include "testing/temp_home.h"

namespace dovek_mcp::client {
namespace {

namespace fs = std::filesystem;
namespace json = dovek_formats::json;

fs::path peers_dir(const dovek_env::Environment& env) {
  if (auto d = env.get("VELMORA_MCP_PEERS")) return fs::path(*d);
  if (auto b = env.get("VELMORA_BUILD_DIR")) return fs::path(*b) / "mcp-peers";
  return dovek_testing::source_dir() / "build" / "mcp-peers";
}

TEST(McpPeersTest, ServerEverythingOverStdio) {
  auto env = dovek_env::Environment::capture();
  fs::path entry = peers_dir(env) / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  if (!stdio_launch::resolve_command("node", {}, "/", env)) GTEST_SKIP() << "node is not installed";
  if (!fs::exists(entry)) GTEST_SKIP() << "run scripts/mcp-peers to install " << entry.native();

  dovek_async::Runtime rt(2);
  dovek_testing::TempDir work, logs;
  dovek_config::mcp::ResolvedMcpServerConfig cfg;
  cfg.startup_timeout_sec = 30;
  cfg.transport.value = dovek_config::mcp::ResolvedMcpTransport::Stdio{"node", {entry.native(), "stdio"}, {}};
  auto c = dovek_async::spawn(rt.executor(),
                              connect("everything", cfg, logs.path(), work.path(), env, rt.blocking_executor()))
               .wait();
  ASSERT_TRUE(c) << c.error().message();
  std::vector<std::string> names;
  for (const auto& t : c->tools) names.push_back(t.name);
  EXPECT_NE(std::find(names.begin(), names.end(), "echo"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "get-sum"), names.end());

  auto r =
      dovek_async::spawn(rt.executor(), send_tool_call(std::chrono::seconds(30), c->client, "echo",
                                                       json::Value(json::Object{{"message", json::Value("hi")}}), {}))
          .wait();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->dump(), "{\"content\":[{\"text\":\"Echo: hi\",\"type\":\"text\"}]}");

  auto sum =
      dovek_async::spawn(rt.executor(),
                         send_tool_call(std::chrono::seconds(30), c->client, "get-sum",
                                        json::Value(json::Object{{"a", json::Value(2)}, {"b", json::Value(3)}}), {}))
          .wait();
  ASSERT_TRUE(sum) << sum.error().message();
  EXPECT_NE(sum->dump().find("5"), std::string::npos) << sum->dump();
  c->client->shutdown();
}

}  // namespace
}  // namespace dovek_mcp::client
