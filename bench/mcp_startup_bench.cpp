// A session's MCP start-up with real stdio servers: the servers connect concurrently, so three
// take about as long as the slowest one, not the sum.

#include <benchmark/benchmark.h>
#include <signal.h>

#include <filesystem>

#include "async/runtime.h"
#include "async/task.h"
#include "bench/smoke.h"
#include "dovek-mcp/client/client.h"
#include "dovek-mcp/manager.h"
#include "dovek-mcp/stdio_launch.h"

namespace dovek_bench {

namespace {

namespace fs = std::filesystem;

// Writes to a server that has exited must fail with EPIPE, as they do in the program, whose entry
// ignores SIGPIPE; this executable has no such entry, so it does the same before any benchmark.
const bool mcp_bench_broken_pipe_ignored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

void StartServers(benchmark::State& state) {
  auto env = dovek_env::Environment::capture();
  fs::path peers = env.get("VELMORA_MCP_PEERS") ? fs::path(*env.get("VELMORA_MCP_PEERS"))
                                                : fs::path(VELMORA_SOURCE_DIR) / "build" / "mcp-peers";
  fs::path entry = peers / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  if (!dovek_mcp::stdio_launch::resolve_command("node", {}, "/", env) || !fs::exists(entry)) {
    state.SkipWithError("node or the MCP peers (scripts/mcp-peers) are missing");
    return;
  }
  dovek_async::Runtime rt(2);
  fs::path tmp = fs::temp_directory_path() / "velmora-mcp-bench";
  fs::create_directories(tmp);
  dovek_config::mcp::ResolvedMcpServers resolved;
  for (int i = 0; i < state.range(0); ++i) {
    dovek_config::mcp::ResolvedMcpServerConfig cfg;
    cfg.startup_timeout_sec = 60;
    cfg.transport.value = dovek_config::mcp::ResolvedMcpTransport::Stdio{"node", {entry.native(), "stdio"}, {}};
    resolved.servers.emplace("everything" + std::to_string(i), cfg);
  }
  dovek_mcp::manager::StartContext ctx{tmp / "logs", tmp, env,
                                       std::make_shared<const dovek_async::Executor>(rt.blocking_executor())};
  for (auto _ : state) {
    auto m =
        dovek_async::spawn(rt.executor(), dovek_mcp::manager::McpManager::start_session_servers(resolved, {}, ctx, {}))
            .wait();
    size_t running = 0;
    for (const auto& [name, s] : m.snapshot()) running += s.status.label() == "running";
    if (running != resolved.servers.size()) state.SkipWithError("a server failed to start");
    state.PauseTiming();
    for (auto& [name, st] : m.servers)
      if (auto* r = std::get_if<dovek_mcp::manager::ServerState::Running>(&st.value)) r->runtime.reset();
    state.ResumeTiming();
  }
  fs::remove_all(tmp);
}

BENCHMARK(StartServers)
    ->Arg(1)
    ->Arg(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(dovek_bench::sized(5, 1));

}  // namespace

}  // namespace dovek_bench
