// Against real MCP servers from npm, installed by scripts/mcp-peers; skipped without them.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-mcp/client/client.h"
#include "dovek-mcp/stdio_launch.h"
#include "process/child.h"
#include "testing/golden.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_mcp::client {
namespace {

namespace fs = std::filesystem;
namespace json = dovek_formats::json;

// VELMORA_MCP_PEERS names the folder itself, while VELMORA_BUILD_DIR names its parent, so
// "mcp-peers" is added only to the second. The build folder in the source tree is the last resort.
fs::path peers_dir(const dovek_env::Environment& env) {
  if (auto d = env.get("VELMORA_MCP_PEERS")) return fs::path(*d);
  if (auto b = env.get("VELMORA_BUILD_DIR")) return fs::path(*b) / "mcp-peers";
  return dovek_testing::source_dir() / "build" / "mcp-peers";
}

// Launches the server as a child through connect, then checks the tool list and two calls. Both
// lookups come before anything is started, so a machine without node or the package skips the test
// instead of failing it.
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
  // The whole result is compared, so an extra member or a second content item would fail here too.
  EXPECT_EQ(r->dump(), "{\"content\":[{\"text\":\"Echo: hi\",\"type\":\"text\"}]}");

  auto sum =
      dovek_async::spawn(rt.executor(),
                         send_tool_call(std::chrono::seconds(30), c->client, "get-sum",
                                        json::Value(json::Object{{"a", json::Value(2)}, {"b", json::Value(3)}}), {}))
          .wait();
  ASSERT_TRUE(sum) << sum.error().message();
  // Only the sum of 2 and 3 is looked for, anywhere in the result, which leaves the server free to
  // word its sentence.
  EXPECT_NE(sum->dump().find("5"), std::string::npos) << sum->dump();
  c->client->shutdown();
}

// Asks the kernel for an unused loopback port and gives its number in host byte order. The socket
// is closed before the return so that the server can bind the port itself.
uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // sin_port stays 0 from the initializer above, and binding to port 0 is what makes the kernel
  // choose one; getsockname then reads the choice back.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Gives the text of the first content item alone. A missing or empty content array, or a text that
// is no string, gives "", so a comparison with the expected text fails without a crash.
std::string text_of(const json::Value& result) {
  const auto* content = result.find("content");
  if (!content || !content->is_array() || content->as_array().empty()) return "";
  const auto* text = content->as_array()[0].find("text");
  return text && text->is_string() ? text->as_string() : "";
}

// Here the test starts the server process itself and connect only gets a URL, so the test must
// also end the process.
TEST(McpPeersTest, ServerEverythingOverStreamableHttp) {
  auto env = dovek_env::Environment::capture();
  fs::path entry = peers_dir(env) / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  auto node = stdio_launch::resolve_command("node", {}, "/", env);
  if (!node) GTEST_SKIP() << "node is not installed";
  if (!fs::exists(entry)) GTEST_SKIP() << "run scripts/mcp-peers to install " << entry.native();

  uint16_t port = free_port();
  dovek_process::Spec spec;
  spec.program = *node;
  spec.args = {entry.native(), "streamableHttp"};
  // The group lets the kill at the end of the test reach processes the server has started, as well
  // as the server.
  spec.own_process_group = true;
  // PORT carries the same number as the URL below. The environment is built from these two
  // entries, not copied from the test's own.
  spec.env = dovek_env::Environment({{"PORT", std::to_string(port)}, {"PATH", "/usr/bin:/bin"}}, std::nullopt);
  auto child = dovek_process::spawn(spec);
  ASSERT_TRUE(child);

  dovek_async::Runtime rt(2);
  dovek_testing::TempDir work;
  dovek_config::mcp::ResolvedMcpServerConfig cfg;
  cfg.startup_timeout_sec = 30;
  cfg.transport.value = dovek_config::mcp::ResolvedMcpTransport::StreamableHttp{
      "http://127.0.0.1:" + std::to_string(port) + "/mcp", std::nullopt, {}, std::nullopt};
  // A default-constructed expected would hold a value, so it starts as an error that the first
  // attempt replaces.
  std::expected<Connected, McpError> c = std::unexpected(McpError::Closed{"everything"});
  // The server needs a moment to listen.
  (void)dovek_testing::wait_until(
      [&] {
        // Each attempt overwrites the last, so after the polling c holds either the connection or
        // the latest error. That is why the polling's own result can be dropped and c checked
        // instead.
        c = dovek_async::spawn(rt.executor(),
                               connect("everything", cfg, work.path(), work.path(), env, rt.blocking_executor()))
                .wait();
        return c.has_value();
      },
      std::chrono::seconds(30), std::chrono::milliseconds(200));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_GT(c->tools.size(), 3u);
  auto r = dovek_async::spawn(rt.executor(), RmcpClient::call_tool(
                                                 c->client, "echo",
                                                 json::Value(json::Object{{"message", json::Value("over http")}}), {}))
               .wait();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(text_of(*r), "Echo: over http");
  c->client->shutdown();
  (*child)->signal_group(SIGKILL);
}

// The server is given "." as its folder, so the read succeeds only if the child was started in the
// work folder handed to connect.
TEST(McpPeersTest, ServerFilesystemReadsTheWorkingFolder) {
  auto env = dovek_env::Environment::capture();
  fs::path entry = peers_dir(env) / "node_modules/@modelcontextprotocol/server-filesystem/dist/index.js";
  if (!stdio_launch::resolve_command("node", {}, "/", env)) GTEST_SKIP() << "node is not installed";
  if (!fs::exists(entry)) GTEST_SKIP() << "run scripts/mcp-peers to install " << entry.native();

  dovek_async::Runtime rt(2);
  dovek_testing::TempDir work, logs;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the server starts.
  std::ofstream(work.path() / "note.txt") << "hello from the work folder";
  dovek_config::mcp::ResolvedMcpServerConfig cfg;
  cfg.startup_timeout_sec = 30;
  cfg.transport.value = dovek_config::mcp::ResolvedMcpTransport::Stdio{"node", {entry.native(), "."}, {}};
  auto c =
      dovek_async::spawn(rt.executor(), connect("files", cfg, logs.path(), work.path(), env, rt.blocking_executor()))
          .wait();
  ASSERT_TRUE(c) << c.error().message();
  // Either tool name will do, but read_text_file wins in any list order: it replaces a read_file
  // found earlier, and a read_file found later is not taken once a name is set.
  std::string read_tool;
  for (const auto& t : c->tools)
    if (t.name == "read_text_file" || (read_tool.empty() && t.name == "read_file")) read_tool = t.name;
  ASSERT_FALSE(read_tool.empty());
  // canonical resolves symbolic links in the temporary path, giving it the form in which the
  // system reports a process's working directory, which is what "." stands for.
  auto path = (fs::canonical(work.path()) / "note.txt").native();
  auto r = dovek_async::spawn(
               rt.executor(),
               RmcpClient::call_tool(c->client, read_tool, json::Value(json::Object{{"path", json::Value(path)}}), {}))
               .wait();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(text_of(*r), "hello from the work folder");
  c->client->shutdown();
}

}  // namespace
}  // namespace dovek_mcp::client
