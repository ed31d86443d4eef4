#include "dovek-app-server/live/tools.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "async/runtime.h"
#include "async/task.h"
#include "config/config.h"
#include "desktop/report.h"
#include "desktop/services.h"
#include "dovek-app-server/backend/session_loop.h"
#include "dovek-app-server/client_testing.h"
#include "dovek-app-server/live/session.h"
#include "dovek-app-server/subscribe_testing.h"
#include "dovek-app-server/tooling/session_mcp.h"
#include "dovek-app-server/tooling/tool_set.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-mcp/manager.h"
#include "formats/json_value.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_app_server::live::tools {
namespace {

namespace v1 = dovek_protocol::v1;
namespace json = dovek_formats::json;
using dovek_execution_contracts::dispatch::ToolDefinition;

// A dispatch fixed at loading, offering `count` tools that never run.
class FixedTools final : public dovek_execution_contracts::dispatch::ToolDispatch {
 public:
  explicit FixedTools(size_t count) : count_(count) {}
  std::vector<ToolDefinition> definitions() const override {
    std::vector<ToolDefinition> out(count_);
    for (size_t i = 0; i < count_; ++i) out[i].name = "tool" + std::to_string(i);
    return out;
  }
  bool is_read_only(std::string_view) const override { return true; }
  bool is_read_only_call(std::string_view, const json::Value&) const override { return true; }
  bool allowed_in_mode_call(bool, std::string_view, const json::Value&) const override { return true; }
  bool requires_exclusive_call(std::string_view, const json::Value&) const override { return false; }
  dovek_execution_contracts::dispatch::ToolSurface tool_surface(std::string_view) const override {
    return dovek_execution_contracts::dispatch::kOrdinarySurface;
  }
  dovek_async::Async<dovek_execution_contracts::outcome::ApprovalDecision> approve(
      std::string_view, std::string_view, const json::Value&,
      dovek_execution_contracts::cancel::CancelToken) const override {
    co_return dovek_execution_contracts::outcome::ApprovalDecision::Deny;
  }
  dovek_async::Async<dovek_execution_contracts::outcome::ToolOutcome> dispatch(
      std::string_view, std::string_view, json::Value, dovek_execution_contracts::cancel::CancelToken,
      dovek_execution_contracts::progress::ToolChunkTx) const override {
    co_return dovek_execution_contracts::outcome::ToolOutcome{};
  }

 private:
  size_t count_;
};

std::shared_ptr<LiveSession> loaded() {
  auto chat = dovek_core::session::ChatSession::create(dovek_config::Config::default_config(), "jwt").value();
  return std::make_shared<LiveSession>(
      std::move(chat), Identity{.thread_id = "t1", .session_id = "s1", .account_id = "a", .cwd = "/tmp"},
      /*side=*/false, /*unattended=*/false);
}

TEST(ToolReportTest, ParametersFromTheInputSchema) {
  auto schema = json::parse(R"({"type":"object","required":["path","path","mode",7],"properties":{
      "path":{"type":"string","description":"Where"},
      "mode":{"anyOf":[{"type":"string"},{"type":"null"}]},
      "limit":{"oneOf":[{"type":"integer"},{"const":3},{"type":"number"}]},
      "any":{"description":7}}})");
  ASSERT_TRUE(schema);
  struct Row {
    const char* name;
    const char* value_type;
    bool required;
    const char* description;
  };
  // In name order.
  const Row rows[] = {{"any", "value", false, ""},
                      {"limit", "integer|number", false, ""},
                      {"mode", "string|null", true, ""},
                      {"path", "string", true, "Where"}};
  auto got = parameters(*schema);
  ASSERT_EQ(got.size(), std::size(rows));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, rows[i].name);
    EXPECT_EQ(got[i].value_type, rows[i].value_type) << rows[i].name;
    EXPECT_EQ(got[i].required, rows[i].required) << rows[i].name;
    EXPECT_EQ(got[i].description, rows[i].description) << rows[i].name;
  }
  EXPECT_TRUE(parameters(json::Value("not an object")).empty());
}

// A server over HTTP is shown by where it lives: the scheme and host as a URL parser reads them
// (lower-cased), a port only when it is not the scheme's default, and never credentials, path,
// query or fragment.
TEST(ToolReportTest, AnHttpServerIsShownByItsOrigin) {
  struct Row {
    const char* url;
    std::optional<std::string> origin;
  } rows[] = {
      {"https://mcp.example.com/v1/mcp?key=1#x", "https://mcp.example.com"},
      {"http://127.0.0.1:8931/mcp", "http://127.0.0.1:8931"},
      {"https://user:secret@mcp.example.com:8443/mcp", "https://mcp.example.com:8443"},
      {"HTTPS://MCP.Example.COM/mcp", "https://mcp.example.com"},
      {"https://mcp.example.com:443/mcp", "https://mcp.example.com"},
      {"http://localhost:80/", "http://localhost"},
      {"http://[::1]:3000/mcp", "http://[::1]:3000"},
      {"not a url", std::nullopt},
      {"https://", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(http_origin(row.url), row.origin) << row.url;
}

// The biggest tool lists go first, the later server first among equals, until the list fits;
// the counts stay.
TEST(ToolReportTest, AnOversizedListDropsTheBiggestToolListsFirst) {
  auto server = [](std::string name, size_t tools, size_t description) {
    v1::McpServer s;
    s.name = std::move(name);
    s.tool_count = static_cast<uint32_t>(tools);
    for (size_t i = 0; i < tools; ++i) {
      v1::McpTool t;
      t.name = "t" + std::to_string(i);
      t.description = std::string(description, 'd');
      s.tools.push_back(std::move(t));
    }
    return s;
  };
  v1::McpServers list;
  list.servers = {server("small", 2, 10), server("big-a", 10, 1000), server("big-b", 10, 1000)};
  fit_servers(list, 15'000);
  EXPECT_FALSE(list.servers[0].tools_omitted);
  EXPECT_FALSE(list.servers[1].tools_omitted);
  EXPECT_TRUE(list.servers[2].tools_omitted);
  EXPECT_TRUE(list.servers[2].tools.empty());
  EXPECT_EQ(list.servers[2].tool_count, 10u);
  fit_servers(list, 500);
  EXPECT_TRUE(list.servers[1].tools_omitted);
  EXPECT_EQ(list.servers[1].tool_count, 10u);
  EXPECT_FALSE(list.servers[0].tools_omitted);  // small enough by then
}

// The budget counts the entries' own encoded lengths: a list of exactly the limit is kept whole,
// one byte more gives up the largest tool list, and an entry larger than a frame is counted too.
TEST(ToolReportTest, TheBudgetCountsTheEntriesThemselves) {
  auto server = [](std::string name, size_t description) {
    v1::McpServer s;
    s.name = std::move(name);
    v1::McpTool t;
    t.name = "t";
    t.description = std::string(description, 'd');
    s.tools.push_back(std::move(t));
    return s;
  };
  v1::McpServers list;
  list.servers = {server("a", 3000), server("b", 5000), server("c", 100)};
  size_t sum = 0;
  for (const auto& s : list.servers) sum += dovek_formats::protobuf::encoded_size(s);
  v1::McpServers whole = list;
  fit_servers(whole, sum);
  for (const auto& s : whole.servers) EXPECT_FALSE(s.tools_omitted) << s.name;
  v1::McpServers over = list;
  fit_servers(over, sum - 1);
  EXPECT_FALSE(over.servers[0].tools_omitted);
  EXPECT_TRUE(over.servers[1].tools_omitted);
  EXPECT_FALSE(over.servers[2].tools_omitted);

  v1::McpServers huge;
  huge.servers = {server("small", 10), server("huge", 2 << 20)};
  fit_servers(huge);
  EXPECT_FALSE(huge.servers[0].tools_omitted);
  EXPECT_TRUE(huge.servers[1].tools_omitted);
  EXPECT_TRUE(huge.servers[1].tools.empty());
}

// The session's report as its loop keeps it.
std::optional<v1::ThreadTools> report(dovek_async::Runtime& rt, const std::shared_ptr<LiveSession>& session) {
  return dovek_async::spawn(rt.executor(), report_tools(session)).wait();
}

// A fixed dispatch reports its tools and no servers, never reloads, and an unchanged report keeps
// its revision.
TEST(ToolReportTest, FixedToolsAreReportedAndNeverReloaded) {
  dovek_async::Runtime rt{1, 1};
  auto session = loaded();
  SessionParts parts;
  parts.fixed_tools = std::make_shared<FixedTools>(3);
  session->equip(std::move(parts));
  auto first = report(rt, session);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->tool_count, 3u);
  EXPECT_EQ(first->revision, 1u);
  ASSERT_TRUE(first->servers());
  EXPECT_TRUE(first->servers()->servers.empty());
  EXPECT_EQ(report(rt, session)->revision, 1u);
  auto reloaded =
      dovek_async::spawn(rt.executor(), reload_mcp(session, v1::ThreadMcpReloadRequest{.thread_id = "t1"})).wait();
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->revision, 1u);
  auto read =
      dovek_async::spawn(rt.executor(), refresh_computer_tools(session, v1::ThreadToolsReadRequest{.thread_id = "t1"}))
          .wait();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->revision, 1u);
  auto foreign =
      dovek_async::spawn(rt.executor(), reload_mcp(session, v1::ThreadMcpReloadRequest{.thread_id = "t2"})).wait();
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message, "unknown thread_id");
}

// While discovery runs the report says so; the next report after it settles has a higher
// revision, and the state reached stays when the launch task ends.
TEST(ToolReportTest, DiscoveringThenUnavailable) {
  dovek_async::Runtime rt{1, 1};
  dovek_testing::TempDir dir;
  auto session = loaded();
  auto mcp =
      tooling::SessionMcp::pending(dovek_config::paths::Paths::from_root(dir.path()).value(), "s1", std::nullopt);
  SessionParts parts;
  parts.reloader = std::make_shared<tooling::McpReloader>(nullptr, nullptr, mcp, tooling::ToolSet{}, tooling::Routing{},
                                                          rt.executor());
  session->equip(std::move(parts));
  auto pending = report(rt, session);
  ASSERT_TRUE(pending && pending->discovering());
  mcp.publish(tooling::McpState::Unavailable);
  mcp.stopped();
  auto unavailable = report(rt, session);
  ASSERT_TRUE(unavailable && unavailable->unavailable());
  EXPECT_EQ(*unavailable->unavailable(), kMcpUnavailable);
  EXPECT_EQ(unavailable->revision, pending->revision + 1);
  EXPECT_EQ(dovek_async::spawn(rt.executor(), current_tools(session)).wait().revision, unavailable->revision);
}

// The viewers are told the session's tools again when its computer-use runtime changes, as when
// its MCP state does: a runtime that fails shows as failed with its reason, one that is stopped
// again as not started.
TEST(ToolReportTest, TheViewerIsToldWhenTheComputerUseRuntimeChanges) {
  dovek_async::Runtime rt{2, 1};
  dovek_testing::TempDir dir;
  auto chat = dovek_core::session::ChatSession::create(dovek_config::Config::default_config(), "jwt").value();
  auto session = std::make_shared<LiveSession>(
      std::move(chat), Identity{.thread_id = "t1", .session_id = "s1", .account_id = "a", .cwd = "/tmp"},
      /*side=*/false, /*unattended=*/false, /*used_ids=*/std::set<std::string>{},
      dovek_app_server::backend::SessionLoop::next_of(&rt));
  auto pool = std::make_shared<const dovek_async::Executor>(rt.blocking_executor());
  auto desktop = std::make_shared<dovek_desktop::DesktopServices>(
      dovek_desktop::DesktopServices::Parts{.root = dir.path(), .approvals = nullptr, .blocking = pool, .engine = {}});
  // On the session's loop, as the server makes it: the install below and discovery's end both
  // store into it.
  auto mcp = tooling::SessionMcp::pending(dovek_config::paths::Paths::from_root(dir.path()).value(), "s1", std::nullopt,
                                          session->loop().loop());
  SessionParts parts;
  parts.blocking = pool;
  parts.reloader = std::make_shared<tooling::McpReloader>(nullptr, nullptr, mcp, tooling::ToolSet{.desktop = desktop},
                                                          tooling::Routing{}, rt.executor());
  session->equip(std::move(parts));
  dovek_app_server::server_testing::TestClient viewer(rt.executor());
  ASSERT_TRUE(dovek_app_server::server_testing::subscribe_on_loop(rt.executor(), *session, 1, viewer.outbound(), {}));
  discover_mcp(session, nullptr);
  mcp.install(std::make_shared<const dovek_mcp::manager::McpManager>());

  // The computer-use entry of the next tools notification, waited for up to 30 seconds.
  auto next_entry = [&]() -> std::optional<v1::McpServer> {
    std::optional<v1::McpServer> entry;
    (void)dovek_testing::wait_until(
        [&] {
          for (const auto& f : viewer.take()) {
            const auto* n = f.notification();
            const auto* changed = n ? n->thread_tools_changed() : nullptr;
            if (!changed || !changed->tools || !changed->tools->servers()) continue;
            for (const auto& server : changed->tools->servers()->servers)
              if (server.name == "computer-use") entry = server;
          }
          return entry.has_value();
        },
        std::chrono::seconds(30));
    return entry;
  };
  auto ready = next_entry();
  ASSERT_TRUE(ready) << "the MCP state's change was not told";
  EXPECT_EQ(ready->status, v1::McpServerStatus::NotStarted);

  desktop->report_sender()->send(dovek_desktop::ComputerReport{dovek_desktop::ComputerReport::Failed{"No engine"}});
  auto failed = next_entry();
  ASSERT_TRUE(failed) << "the runtime's failure was not told";
  EXPECT_EQ(failed->status, v1::McpServerStatus::StartupFailed);
  EXPECT_EQ(failed->error, "No engine");

  desktop->report_sender()->send(dovek_desktop::ComputerReport{dovek_desktop::ComputerReport::Idle{}});
  auto stopped = next_entry();
  ASSERT_TRUE(stopped) << "the runtime's stop was not told";
  EXPECT_EQ(stopped->status, v1::McpServerStatus::NotStarted);
  dovek_async::spawn(rt.executor(), session->shut_down()).wait();
}

}  // namespace
}  // namespace dovek_app_server::live::tools
