#include "dovek-runtime/mcp_testing.h"

#include "config/config.h"
#include "testing/golden.h"

namespace dovek_runtime::mcp_testing {

std::string fake_server_entry(std::string_view name, std::string_view mode, std::string_view extra) {
  auto script = (dovek_testing::source_dir() / "dovek-mcp/testdata/fake_mcp_server.py").native();
  return "[mcp.servers." + std::string(name) + "]\ncommand = \"/usr/bin/python3\"\nargs = [\"" + script + "\", \"" +
         std::string(mode) + "\"]\n" +
         // Python's start on a busy machine can outlast the default.
         "startup_timeout_sec = 60\n" + std::string(extra);
}

std::expected<std::shared_ptr<const dovek_mcp::manager::McpManager>, Error> SessionMcpTest::discover(std::string toml) {
  auto config = dovek_config::Config::from_toml(toml);
  EXPECT_TRUE(config) << config.error().to_string();
  mcp::McpHost host{dovek_env::Environment({{"PATH", "/usr/bin:/bin"}}, {}),
                    std::make_shared<const dovek_async::Executor>(rt_.blocking_executor())};
  return dovek_async::spawn(rt_.executor(), mcp::discover_servers(paths(), *config, work_.path(), std::nullopt, host))
      .wait();
}

dovek_config::paths::Paths SessionMcpTest::paths() const {
  return dovek_config::paths::Paths::from_root(state_.path()).value();
}

}  // namespace dovek_runtime::mcp_testing
