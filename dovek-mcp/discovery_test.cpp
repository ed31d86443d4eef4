// The start of a session's servers: outcomes taken as the servers finish, and the discovery of a
// start that is dropped ended with it.

#include "dovek-mcp/discovery.h"

#include <dirent.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "log/log.h"
#include "testing/golden.h"
#include "testing/held_pool.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_mcp::manager {
namespace {

namespace fs = std::filesystem;
using dovek_config::mcp::ResolvedMcpServerConfig;
using dovek_config::mcp::ResolvedMcpTransport;

// The fake server in `mode`; `tag` goes on its command line so that the test can find it.
ResolvedMcpServerConfig fake(const std::string& mode, const std::string& tag, uint64_t startup_secs) {
  ResolvedMcpServerConfig cfg;
  cfg.transport.value = ResolvedMcpTransport::Stdio{
      "/usr/bin/python3",
      {(dovek_testing::source_dir() / "dovek-mcp/testdata/fake_mcp_server.py").native(), mode, tag},
      {}};
  cfg.startup_timeout_sec = startup_secs;
  return cfg;
}

// Whether a process whose command line holds `tag` is running.
bool running_with(const std::string& tag) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (auto* e = ::readdir(proc)) {
    std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline");
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find(tag) != std::string::npos) found = true;
  }
  ::closedir(proc);
  return found;
}

class DiscoveryTest : public ::testing::Test {
 protected:
  StartContext context() {
    return StartContext{.log_dir = state_.path() / "logs" / "mcp",
                        .working_dir = work_.path(),
                        .program_env = dovek_env::Environment({{"PATH", "/usr/bin:/bin"}}, {}),
                        .blocking = std::make_shared<const dovek_async::Executor>(rt_.blocking_executor())};
  }
  dovek_async::TaskHandle<McpManager> start(dovek_config::mcp::ResolvedMcpServers resolved) {
    return dovek_async::spawn(rt_.executor(),
                              McpManager::start_session_servers(std::move(resolved), {}, context(), {}));
  }

  dovek_async::Runtime rt_{2};
  dovek_testing::TempDir work_, state_;
};

// A server that fails late is reported after one that connected early, whatever their names;
// the table stays in name order.
TEST_F(DiscoveryTest, OutcomesAreTakenInTheOrderTheServersFinish) {
  dovek_log::Capture capture;
  dovek_config::mcp::ResolvedMcpServers resolved;
  resolved.servers.emplace("a", fake("silent", "a", /*startup_secs=*/1));
  resolved.servers.emplace("b", fake("normal", "b", /*startup_secs=*/60));
  McpManager m = start(std::move(resolved)).wait();
  std::vector<std::string> order;
  for (const auto& e : capture.events()) {
    if (e.target != "dovek_mcp::manager") continue;
    for (const auto& [k, v] : e.fields)
      if (k == "server") order.push_back(e.message + ": " + v);
  }
  EXPECT_EQ(order, (std::vector<std::string>{
                       "MCP server connected: b",
                       "MCP server failed to connect; tools will be absent until velmora restart: a",
                   }));
  std::vector<std::string> names;
  for (const auto& [name, state] : m.servers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
}

// Dropping the start ends the discovery of a server that has not answered yet, and its process.
TEST_F(DiscoveryTest, AStartThatIsDroppedEndsItsDiscovery) {
  const std::string tag = (state_.path() / "never-answers").native();
  dovek_config::mcp::ResolvedMcpServers resolved;
  resolved.servers.emplace("slow", fake("silent", tag, /*startup_secs=*/600));
  auto task = start(std::move(resolved));
  ASSERT_TRUE(dovek_testing::wait_until([&] { return running_with(tag); }));
  task.abort();
  EXPECT_TRUE(dovek_testing::wait_until([&] { return !running_with(tag); }))
      << "the server of a dropped start still runs";
}

// The log folder is made on the blocking pool before the servers start: while the pool is busy
// the start waits for it and the loop makes nothing. A folder that cannot be made is a warning and
// the start goes on.
TEST_F(DiscoveryTest, TheLogFolderIsMadeOnTheBlockingPool) {
  dovek_async::Runtime rt(1, 1);
  StartContext ctx = context();
  ctx.blocking = std::make_shared<const dovek_async::Executor>(rt.blocking_executor());
  dovek_config::mcp::ResolvedMcpServers resolved;
  resolved.servers.emplace("a", fake("normal", "a", /*startup_secs=*/60));
  {
    dovek_testing::HeldPool pool(rt);
    auto starting = dovek_async::spawn(rt.executor(), McpManager::start_session_servers(resolved, {}, ctx, {}));
    dovek_testing::turn_loop(rt.loop(0));  // the start has gone as far as it can on the loop
    EXPECT_FALSE(fs::exists(ctx.log_dir));
    pool.release();
    McpManager m = starting.wait();
    EXPECT_TRUE(fs::is_directory(ctx.log_dir));
    ASSERT_EQ(m.servers.size(), 1u);
  }

  dovek_log::Capture capture;
  std::ofstream(work_.path() / "file") << "";
  ctx.log_dir = work_.path() / "file" / "mcp";
  McpManager m = dovek_async::spawn(rt.executor(), McpManager::start_session_servers(resolved, {}, ctx, {})).wait();
  EXPECT_EQ(m.servers.size(), 1u);
  std::vector<std::string> warned;
  for (const auto& e : capture.events())
    if (e.message == "mcp log directory creation failed; per-server stderr capture may be lost") {
      warned.push_back(e.target);
      for (const auto& [k, v] : e.fields) warned.push_back(k + "=" + v);
    }
  EXPECT_EQ(warned,
            (std::vector<std::string>{"dovek_mcp::manager", "error=Not a directory", "path=" + ctx.log_dir.native()}));
}

}  // namespace
}  // namespace dovek_mcp::manager
