// Managed MCP server processes: their bounded standard-error log, the strict message stream,
// and tool calls serialised per server with the tear-down after a bad ending.

#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-mcp/client/client.h"
#include "dovek-mcp/client/pipe_link.h"
#include "dovek-mcp/managed_stderr.h"
#include "dovek-mcp/managed_stdio.h"
#include "log/log.h"
#include "testing/golden.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_mcp {
namespace {

namespace fs = std::filesystem;
namespace json = dovek_formats::json;
using client::McpError;
using dovek_config::mcp::ResolvedMcpServerConfig;
using dovek_config::mcp::ResolvedMcpTransport;
using dovek_execution_contracts::cancel::CancelToken;
using dovek_testing::read_file;

// The built-in desktop engine runs as a managed process.
ResolvedMcpServerConfig managed_fake(std::vector<std::string> args) {
  ResolvedMcpServerConfig cfg;
  // The script path goes before the caller's arguments, so {"stderr", "0"} becomes python3, the
  // script, "stderr", "0".
  args.insert(args.begin(), (dovek_testing::source_dir() / "dovek-mcp/testdata/fake_mcp_server.py").native());
  cfg.transport.value = ResolvedMcpTransport::Stdio{"/usr/bin/python3", std::move(args), {}};
  cfg.startup_timeout_sec = 60;  // Python's start on a busy machine can outlast the default
  cfg.source.value = dovek_config::mcp::McpServerSource::Builtin{dovek_config::mcp::BuiltinBrowserServer::Chrome};
  return cfg;
}

// Each test gets its own runtime and two fresh temporary folders, one as working folder and one
// that holds the logs, so no log survives from one test to the next. Client operations run on the
// runtime while the test thread waits for their results.
class ManagedTest : public ::testing::Test {
 protected:
  template <class T>
  T run(dovek_async::Async<T> op) {
    // Blocks the test thread until the operation ends, so it must not be called from one of the
    // runtime's own threads.
    return dovek_async::spawn(rt_.executor(), std::move(op)).wait();
  }
  [[nodiscard]] std::expected<client::Connected, McpError> connect_to(ResolvedMcpServerConfig cfg) {
    auto env = dovek_env::Environment({{"PATH", "/usr/bin:/bin"}}, {});
    return run(
        client::connect("chrome", std::move(cfg), logs(), work_.path(), std::move(env), rt_.blocking_executor()));
  }
  fs::path logs() const { return state_.path() / "logs"; }
  // A timeout is not reported here: the text read so far is returned and the caller's size check
  // fails on it. With `at_least` 0 the condition holds at once, even before the log exists.
  std::string wait_for_log(size_t at_least) {
    (void)dovek_testing::wait_until([&] { return read_file(logs() / "chrome.log").size() >= at_least; });
    // Reaching the expected size is not enough, as a log without a bound would pass through it
    // too. The pause gives surplus bytes time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return read_file(logs() / "chrome.log");
  }

  dovek_async::Runtime rt_{2};
  dovek_testing::TempDir work_, state_;
};

TEST_F(ManagedTest, StderrLogIsBoundedPerStart) {
  const std::string marker(managed_stderr::kLimitMarker);
  // The 62 characters include the newline at either end; the expected sizes below add them to the
  // limit.
  EXPECT_EQ(marker.size(), 62u);
  struct Case {
    size_t written;
    std::string expected_tail;
    size_t expected_size;
  };
  // At exactly 1048576 bytes the copy asks for one more byte, meets the end of the output and
  // writes no marker. With one byte more, that byte is dropped and the marker takes its place,
  // giving 1048576 + 62 = 1048638. Another 99999 bytes change nothing, since they are only
  // drained.
  const Case cases[] = {
      {0, "", 0},
      {managed_stderr::kLogLimit, "x", managed_stderr::kLogLimit},
      {managed_stderr::kLogLimit + 1, marker, managed_stderr::kLogLimit + marker.size()},
      {managed_stderr::kLogLimit + 100000, marker, managed_stderr::kLogLimit + marker.size()},
  };
  for (const auto& k : cases) {
    auto c = connect_to(managed_fake({"stderr", std::to_string(k.written)}));
    ASSERT_TRUE(c) << c.error().message();
    std::string log = wait_for_log(k.expected_size);
    // A new start truncates the log of the one before.
    EXPECT_EQ(log.size(), k.expected_size) << k.written;
    EXPECT_TRUE(log.ends_with(k.expected_tail)) << k.written;
    struct stat st {};
    ASSERT_EQ(::stat((logs() / "chrome.log").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions, which come from the mode given
    // when the log was first created; later rounds truncate the same file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The next round opens the same log path, so this round's client is shut down first.
    c->client->shutdown();
  }
}

TEST_F(ManagedTest, StreamEndsAtTheFirstRejectedLine) {
  // The capture has to exist before the connection is made, because the rejection happens during
  // the handshake.
  dovek_log::Capture capture;
  auto c = connect_to(managed_fake({"garbage"}));
  ASSERT_FALSE(c);
  // The caller learns only that the connection closed; that a line was rejected is told in the log
  // alone.
  EXPECT_EQ(c.error().message(), "MCP server 'chrome' handshake failed: tools/list failed: connection closed");
  bool warned = false;
  for (const auto& e : capture.events())
    if (e.message == "managed MCP protocol stream rejected" && e.target == "dovek_mcp::managed_transport")
      warned = true;
  EXPECT_TRUE(warned);
}

// The managed stream ends at a line too long to keep: the call in flight sees the connection's
// end, the transport's token is cancelled, and a later call reports the closed client.
TEST_F(ManagedTest, OversizedAnswerEndsTheStream) {
  dovek_log::Capture capture;
  auto c = connect_to(managed_fake({"normal"}));
  ASSERT_TRUE(c) << c.error().message();
  // The requested size is the line limit itself, so an answer carrying that much payload goes over
  // it through the JSON around the payload.
  auto huge = run(client::RmcpClient::call_tool(
      c->client, "huge", json::Value(json::Object{{"bytes", json::Value(uint64_t{client::kMaxMessageLineBytes})}}),
      {}));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(),
            "Managed MCP call to 'chrome'/'huge' interrupted: MCP server 'chrome' rpc error for 'huge': connection "
            "closed; delivery may be partial or unknown, do not automatically retry");
  EXPECT_TRUE(c->client->managed()->transport_cancel().is_cancelled());
  std::vector<std::string> rejected;
  for (const auto& e : capture.events())
    if (e.message == "managed MCP protocol stream rejected") rejected.push_back(e.fields.at(0).second);
  // Comparing the whole list also proves that the rejection was logged exactly once.
  EXPECT_EQ(rejected, std::vector<std::string>{"max line length exceeded"});
  auto after = run(client::RmcpClient::call_tool(c->client, "echo", json::Value(), {}));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "MCP client for 'chrome' is closed");
}

TEST_F(ManagedTest, CancelledWhileWaitingForTheLockLeavesTheServerRunning) {
  auto c = connect_to(managed_fake({"normal"}));
  ASSERT_TRUE(c) << c.error().message();
  CancelToken first;
  auto slow =
      dovek_async::spawn(rt_.executor(), client::RmcpClient::call_tool(c->client, "slow", json::Value(), first));
  // Gives the slow call time to take its turn at the server, so that the next call finds it busy.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  CancelToken second;
  // Cancelled before the call is made, so the queued call can end without waiting for the slow
  // one.
  second.cancel();
  auto queued = run(client::RmcpClient::call_tool(c->client, "echo", json::Value(), second));
  ASSERT_FALSE(queued);
  // Unlike the interrupted call below, this text has no warning about partial delivery, and the
  // server stays up.
  EXPECT_EQ(queued.error().message(), "MCP call to 'chrome'/'echo' cancelled");
  EXPECT_FALSE(c->client->is_shut_down());

  // Cancelling the call in flight tears the server down; cleanup succeeds.
  first.cancel();
  auto r = slow.wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Managed MCP call to 'chrome'/'slow' interrupted: MCP call to 'chrome'/'slow' cancelled; delivery may be "
            "partial or unknown, do not automatically retry");
  // Checked without polling: the tear-down has to be complete by the time the cancelled call
  // returns.
  EXPECT_TRUE(c->client->is_shut_down());
  auto after = run(client::RmcpClient::call_tool(c->client, "echo", json::Value(), {}));
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is<McpError::Closed>()) << after.error().message();
}

TEST_F(ManagedTest, CrashMidCallIsAnInterruptedCall) {
  auto c = connect_to(managed_fake({"normal"}));
  ASSERT_TRUE(c) << c.error().message();
  // A call that succeeds first shows that the server was up, so the next failure comes from the
  // crash and not from the start.
  auto ok = run(client::RmcpClient::call_tool(c->client, "echo", json::Value(json::Object{{"a", json::Value(1)}}), {}));
  ASSERT_TRUE(ok) << ok.error().message();
  auto r = run(client::RmcpClient::call_tool(c->client, "crash", json::Value(), {}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<McpError::ManagedInterrupted>()) << r.error().message();
}

}  // namespace
}  // namespace dovek_mcp
