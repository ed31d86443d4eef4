#include "dovek-mcp/client/client.h"

#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-mcp/client/messages.h"
#include "dovek-mcp/client/pipe_link.h"
#include "dovek-mcp/client/stderr.h"
#include "formats/json_value.h"
#include "testing/golden.h"
#include "testing/held_pool.h"
#include "testing/temp_home.h"
#include "testing/thread_children.h"
#include "testing/wait_until.h"

namespace dovek_mcp::client {
namespace {

namespace fs = std::filesystem;
namespace json = dovek_formats::json;
using dovek_config::mcp::ResolvedMcpServerConfig;
using dovek_config::mcp::ResolvedMcpTransport;
using dovek_execution_contracts::cancel::CancelToken;
using dovek_testing::read_file;

using CallResult = std::expected<json::Value, McpError>;

ResolvedMcpServerConfig fake(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  ResolvedMcpServerConfig cfg;
  args.insert(args.begin(), (dovek_testing::source_dir() / "dovek-mcp/testdata/fake_mcp_server.py").native());
  cfg.transport.value = ResolvedMcpTransport::Stdio{"/usr/bin/python3", std::move(args), std::move(env)};
  // Python's start on a busy machine can outlast the default; the one test of the limit sets its own.
  cfg.startup_timeout_sec = 60;
  return cfg;
}

// The single text item of a call result.
std::string text_of(const json::Value& result) {
  const auto* content = result.find("content");
  if (!content || !content->is_array() || content->as_array().size() != 1) return "<no single content item>";
  const auto* text = content->as_array()[0].find("text");
  return text && text->is_string() ? text->as_string() : "<no text>";
}

class ClientTest : public ::testing::Test {
 protected:
  template <class T>
  T run(dovek_async::Async<T> op) {
    return dovek_async::spawn(rt_.executor(), std::move(op)).wait();
  }
  [[nodiscard]] std::expected<Connected, McpError> connect_to(ResolvedMcpServerConfig cfg, std::string name = "fake") {
    auto env = dovek_env::Environment({{"PATH", "/usr/bin:/bin"}, {"SECRET_TOKEN", "s"}, {"HOME", "/nowhere"}}, {});
    return run(connect(std::move(name), std::move(cfg), logs(), work_.path(), std::move(env), rt_.blocking_executor()));
  }
  [[nodiscard]] CallResult call(const Connected& c, std::string tool, json::Value args, CancelToken cancel = {},
                                std::optional<std::chrono::seconds> timeout = std::nullopt) {
    return run(send_tool_call(timeout.value_or(c.client->tool_timeout()), c.client, std::move(tool), std::move(args),
                              std::move(cancel)));
  }
  fs::path logs() const { return state_.path() / "logs" / "mcp"; }

  dovek_async::Runtime rt_{2};
  dovek_testing::TempDir work_, state_;
};

TEST_F(ClientTest, HandshakeListsEveryPageInOrder) {
  auto c = connect_to(fake({"normal"}));
  ASSERT_TRUE(c) << c.error().message();
  std::vector<std::string> names;
  for (const auto& t : c->tools) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"echo", "env", "slow", "crash", "roots"}));
  EXPECT_EQ(c->tools[0].description, "Echoes");
  EXPECT_EQ(c->client->tool_timeout(), std::chrono::seconds(120));
}

TEST_F(ClientTest, CallsShapeTheirArguments) {
  auto c = connect_to(fake({"normal"}));
  ASSERT_TRUE(c) << c.error().message();
  struct Case {
    json::Value args;
    std::string echoed;
  };
  const Case cases[] = {
      {json::Value(json::Object{{"a", json::Value(1)}}), "{\"a\": 1}"},
      {json::Value(), "null"},
      {json::Value(json::Object{}), "null"},
      {json::Value(5), "{\"value\": 5}"},
      {json::Value("x"), "{\"value\": \"x\"}"},
  };
  for (const auto& k : cases) {
    auto r = call(*c, "echo", k.args);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(text_of(*r), k.echoed);
  }
  auto unknown = call(*c, "nope", json::Value());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "MCP server 'fake' rpc error for 'nope': JSON-RPC error -32602: Unknown tool: nope");
}

TEST_F(ClientTest, ChildRunsInTheWorkingFolderWithACleanEnvironment) {
  auto c = connect_to(fake({"normal"}, {{"HOME", "/srv/home"}, {"EXTRA", "1"}}));
  ASSERT_TRUE(c) << c.error().message();
  auto r = call(*c, "env", json::Value());
  ASSERT_TRUE(r) << r.error().message();
  auto seen = json::parse(text_of(*r));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->find("cwd")->as_string(), fs::canonical(work_.path()).native());
  const auto& env = seen->find("env")->as_object();
  EXPECT_EQ(env.at("HOME").as_string(), "/srv/home");
  EXPECT_EQ(env.at("EXTRA").as_string(), "1");
  EXPECT_EQ(env.at("PATH").as_string(), "/usr/bin:/bin");
  EXPECT_FALSE(env.contains("SECRET_TOKEN"));
}

TEST_F(ClientTest, ServerRequestsGetAnErrorAndNoRoots) {
  auto c = connect_to(fake({"normal"}));
  ASSERT_TRUE(c) << c.error().message();
  auto r = call(*c, "roots", json::Value());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(text_of(*r),
            "{\"error\": {\"code\": -32601, \"message\": \"Method not found\"}, \"id\": 900, \"jsonrpc\": \"2.0\"}");
}

// A server that sends request after request and reads none of the answers: what waits for it is
// bounded, so its output is left unread until it reads, and the connection goes on once it does.
TEST_F(ClientTest, ServerReadingNoAnswersIsHeldBack) {
  const fs::path sent = work_.path() / "sent";
  auto c = connect_to(fake({"flood", sent.native()}));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->tools.size(), 5u);
  EXPECT_LT(std::stoi(read_file(sent)), 20000);
}

TEST_F(ClientTest, ServerCrashingMidCallFailsTheCall) {
  auto c = connect_to(fake({"normal"}));
  ASSERT_TRUE(c) << c.error().message();
  auto r = call(*c, "crash", json::Value());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "MCP server 'fake' rpc error for 'crash': connection closed");
  // Later calls fail the same way at once.
  auto again = call(*c, "echo", json::Value());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is<McpError::Rpc>());
}

// A call given up, cancelled or past its time, is only abandoned: the server hears nothing more
// of it. The fake records any cancellation it receives; an answered call after the abandoned one
// shows that the server has read everything sent before it.
TEST_F(ClientTest, AbandonedCallSendsTheServerNothingMore) {
  struct Case {
    bool cancel;
    std::string message;
  };
  for (const Case& k : {Case{true, "MCP call to 'fake'/'slow' cancelled"},
                        Case{false, "MCP call to 'fake'/'slow' timed out after 1s"}}) {
    SCOPED_TRACE(k.message);
    fs::path marker = state_.path() / "cancelled.json";
    auto c = connect_to(fake({"normal", marker.native()}));
    ASSERT_TRUE(c) << c.error().message();
    CancelToken cancel;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (k.cancel) cancel.cancel();
    });
    auto r = call(*c, "slow", json::Value(), cancel, std::chrono::seconds(k.cancel ? 60 : 1));
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), k.message);
    auto after = call(*c, "echo", json::Value(json::Object{{"a", json::Value(1)}}));
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(text_of(*after), "{\"a\": 1}");
    EXPECT_FALSE(fs::exists(marker)) << read_file(marker);
    c->client->shutdown();
  }
}

TEST_F(ClientTest, SilentServerTimesOutAtInitialize) {
  auto cfg = fake({"silent"});
  cfg.startup_timeout_sec = 0;  // counts as one second
  auto c = connect_to(cfg);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "MCP server 'fake' handshake failed: initialize timed out after 1s");
}

// A time limit too long for its deadline to be represented has no deadline: the handshake, the
// tool listing and a call all wait for the server, however long the configured number of seconds.
TEST_F(ClientTest, LimitsBeyondAnyDeadlineNeverFire) {
  for (uint64_t secs : {uint64_t{10'000'000'000}, uint64_t{9'223'372'036'854'775'807u}, UINT64_MAX}) {
    auto cfg = fake({"normal"});
    cfg.startup_timeout_sec = secs;
    cfg.tool_timeout_sec = secs;
    auto c = connect_to(cfg);
    ASSERT_TRUE(c) << secs << ": " << c.error().message();
    auto r = call(*c, "echo", json::Value(json::Object{{"a", json::Value(1)}}));
    ASSERT_TRUE(r) << secs << ": " << r.error().message();
    EXPECT_EQ(text_of(*r), "{\"a\": 1}");
  }
}

TEST_F(ClientTest, ServerExitingAtOnceFailsTheHandshakeAndLeavesItsStderr) {
  auto c = connect_to(fake({"exit"}));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(),
            "MCP server 'fake' handshake failed: serve failed: connection closed: initialize response");
  std::string log;
  (void)dovek_testing::wait_until([&] { return !(log = read_file(logs() / "fake.log")).empty(); });
  EXPECT_EQ(log, "fatal: cannot start\n");
}

// An initialize answer that is no initialize result fails the handshake with the step it ended.
TEST_F(ClientTest, AnUnfitInitializeAnswerNamesWhatCame) {
  const struct {
    const char* mode;
    std::string message;
  } cases[] = {
      {"init_error", "MCP server 'fake' handshake failed: serve failed: JSON-RPC error: -32600: no session"},
      {"init_text",
       "MCP server 'fake' handshake failed: serve failed: expect initialized result, but received: "
       "\"ready\""},
      {"init_wrong_id",
       "MCP server 'fake' handshake failed: serve failed: conflict initialized response id: expected 0, got "
       "\"other\""},
  };
  for (const auto& k : cases) {
    auto c = connect_to(fake({k.mode}));
    ASSERT_FALSE(c) << k.mode;
    EXPECT_EQ(c.error().message(), k.message) << k.mode;
  }
}

// An initialize result names the protocol version, the server's capabilities and who the server
// is; an answer that lacks one of them, or gives it in another type, is no initialize result.
TEST_F(ClientTest, AnInitializeResultNeedsItsVersionCapabilitiesAndServerInfo) {
  const std::string unfit =
      "MCP server 'fake' handshake failed: serve failed: expect initialized result, but received: ";
  const std::string info = R"("serverInfo":{"name":"s","version":"1"})";
  const struct {
    std::string result;
    bool connects;
  } cases[] = {
      {R"({"protocolVersion":"2025-11-25","capabilities":{},)" + info + "}", true},
      {R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"instructions":"hi","extra":1,)" + info + "}",
       true},
      {R"({"protocolVersion":"2025-11-25","capabilities":{},"instructions":null,)" + info + "}", true},
      {R"({})", false},
      {R"({"capabilities":{},)" + info + "}", false},
      {R"({"protocolVersion":20251125,"capabilities":{},)" + info + "}", false},
      {R"({"protocolVersion":"2025-11-25",)" + info + "}", false},
      {R"({"protocolVersion":"2025-11-25","capabilities":[],)" + info + "}", false},
      {R"({"protocolVersion":"2025-11-25","capabilities":null,)" + info + "}", false},
      {R"({"protocolVersion":"2025-11-25","capabilities":{}})", false},
      {R"({"protocolVersion":"2025-11-25","capabilities":{},"serverInfo":"s"})", false},
      {R"({"protocolVersion":"2025-11-25","capabilities":{},"serverInfo":{"version":"1"}})", false},
      {R"({"protocolVersion":"2025-11-25","capabilities":{},"serverInfo":{"name":"s"}})", false},
      {R"({"protocolVersion":"2025-11-25","capabilities":{},"serverInfo":{"name":"s","version":1}})", false},
      {R"({"protocolVersion":"2025-11-25","capabilities":{},"instructions":7,)" + info + "}", false},
  };
  for (const auto& k : cases) {
    auto c = connect_to(fake({"init_result", k.result}));
    if (k.connects) {
      ASSERT_TRUE(c) << k.result << ": " << c.error().message();
      EXPECT_EQ(c->tools.size(), 5u) << k.result;
      continue;
    }
    ASSERT_FALSE(c) << k.result;
    auto sent = json::parse(k.result);
    ASSERT_TRUE(sent) << k.result;
    EXPECT_EQ(c.error().message(), unfit + sent->dump()) << k.result;
  }
}

// A ping that comes before the initialize result gets no answer, and the handshake goes on.
TEST_F(ClientTest, APingBeforeTheInitializeResultIsNotAnswered) {
  fs::path marker = state_.path() / "early-ping";
  auto c = connect_to(fake({"init_ping", marker.native()}));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(read_file(marker), "unanswered");
}

// A plain server's log keeps what earlier launches wrote and all that this one writes.
TEST_F(ClientTest, PlainStderrLogKeepsEverything) {
  fs::create_directories(logs());
  const std::string before(kHeldStderrLineBytes + 10, 'o');
  std::ofstream(logs() / "fake.log", std::ios::binary) << before;
  const size_t written = kHeldStderrLineBytes + 5000;
  auto c = connect_to(fake({"stderr", std::to_string(written)}));
  ASSERT_TRUE(c) << c.error().message();
  // Its last line has no line end and counts once the server is gone.
  c->client->shutdown();
  const std::string expected = before + std::string(written, 'x') + "\n";
  std::string log;
  (void)dovek_testing::wait_until([&] { return (log = read_file(logs() / "fake.log")).size() >= expected.size(); });
  EXPECT_TRUE(log == expected) << log.size() << " bytes instead of " << expected.size();
}

// An answer too long to keep fails its own call; the connection reads on, and the next call is
// answered.
TEST_F(ClientTest, OversizedAnswerFailsOnlyItsOwnCall) {
  auto c = connect_to(fake({"normal"}));
  ASSERT_TRUE(c) << c.error().message();
  auto huge = call(*c, "huge", json::Value(json::Object{{"bytes", json::Value(uint64_t{kMaxMessageLineBytes})}}));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "MCP server 'fake' rpc error for 'huge': response exceeds 16777216 bytes");
  auto next = call(*c, "echo", json::Value(json::Object{{"a", json::Value(1)}}));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(text_of(*next), "{\"a\": 1}");
  // Just under the bound, an answer still arrives whole.
  auto big = call(*c, "huge", json::Value(json::Object{{"bytes", json::Value(uint64_t{kMaxMessageLineBytes - 100})}}));
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(text_of(*big).size(), kMaxMessageLineBytes - 100);
}

// An answer that is no message (a byte that is not UTF-8, nesting past the reader's limit) fails
// the request it answers at once, not at its deadline.
TEST_F(ClientTest, UnreadableToolListFailsTheHandshakeAtOnce) {
  struct Case {
    std::string mode;
    std::string message;
  };
  const Case cases[] = {
      {"list_utf8", "MCP server 'fake' handshake failed: tools/list failed: Unable to decode input as UTF8"},
      {"list_deep", "MCP server 'fake' handshake failed: tools/list failed: recursion limit exceeded"},
  };
  for (const auto& k : cases) {
    auto c = connect_to(fake({k.mode}));
    ASSERT_FALSE(c) << k.mode;
    EXPECT_EQ(c.error().message(), k.message);
  }
}

// A call's answer is the tool's result only when it has the shape of one; any other answer
// fails the call as the server's error, never as an empty success.
TEST_F(ClientTest, AnAnswerThatIsNoToolResultFailsTheCall) {
  auto c = connect_to(fake({"normal"}));
  ASSERT_TRUE(c) << c.error().message();
  const std::string prefix = "MCP server 'fake' rpc error for 'answer': the answer is not a tool result";
  struct Case {
    std::string result;
    std::string outcome;  // the error's text, or "ok"
  };
  for (const Case& k : std::vector<Case>{
           {R"("fine")", prefix},
           {"42", prefix},
           {"null", prefix},
           {"[]", prefix},
           {"{}", prefix + ": it has neither content nor structured content"},
           {R"({"tools": []})", prefix + ": it has neither content nor structured content"},
           {R"({"content": null, "structuredContent": null})",
            prefix + ": it has neither content nor structured content"},
           {R"({"content": "x"})", prefix + ": its content is not a list"},
           {R"({"content": [], "isError": "yes"})", prefix + ": its error flag is not a boolean"},
           {R"({"content": []})", "ok"},
           {R"({"content": [], "isError": null})", "ok"},
           {R"({"structuredContent": {"a": 1}})", "ok"},
       }) {
    SCOPED_TRACE(k.result);
    auto result = parse_json(k.result);
    ASSERT_TRUE(result);
    auto r = call(*c, "answer", json::Value(json::Object{{"result", *result}}));
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), k.outcome);
    if (r) {
      EXPECT_EQ(*r, *result);
    }
  }
}

TEST_F(ClientTest, UnreadableAnswerFailsOnlyItsOwnCall) {
  auto c = connect_to(fake({"normal"}));
  ASSERT_TRUE(c) << c.error().message();
  auto bad = call(*c, "bad_utf8", json::Value(), {}, std::chrono::seconds(60));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "MCP server 'fake' rpc error for 'bad_utf8': Unable to decode input as UTF8");
  auto next = call(*c, "echo", json::Value(json::Object{{"a", json::Value(1)}}));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(text_of(*next), "{\"a\": 1}");
}

TEST_F(ClientTest, ShutdownClosesTheClient) {
  auto c = connect_to(fake({"normal"}));
  ASSERT_TRUE(c) << c.error().message();
  c->client->shutdown();
  c->client->shutdown();
  auto r = call(*c, "echo", json::Value());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "MCP client for 'fake' is closed");
}

TEST_F(ClientTest, RefusalsBeforeAnythingStarts) {
  struct Case {
    std::string name;
    ResolvedMcpServerConfig cfg;
    std::string message;
  };
  ResolvedMcpServerConfig http;
  http.transport.value = ResolvedMcpTransport::StreamableHttp{"http://127.0.0.1:1/mcp", {}, {{"X-Bad", "a\nb"}}, {}};
  ResolvedMcpServerConfig bad_name = http;
  std::get<ResolvedMcpTransport::StreamableHttp>(bad_name.transport.value).headers = {{"X Bad", "v"}};
  const Case cases[] = {
      {"a.b", fake({"normal"}),
       "invalid MCP server name 'a.b': mcp server name contains disallowed character '.'; allowed: [A-Za-z0-9_-]"},
      {"fake", fake({"normal"}, {{"A=B", "1"}}),
       "failed to spawn MCP server 'fake': invalid environment variable name \"A=B\""},
      {"fake", fake({"normal"}, {{"NUL", std::string("a\0b", 3)}}),
       "failed to spawn MCP server 'fake': environment variable \"NUL\" holds a NUL byte"},
      {"fake", http, "MCP server 'fake' handshake failed: invalid value for header \"X-Bad\""},
      {"fake", bad_name, "MCP server 'fake' handshake failed: invalid header name \"X Bad\": invalid HTTP header name"},
  };
  for (const auto& k : cases) {
    auto c = connect_to(k.cfg, k.name);
    ASSERT_FALSE(c) << k.name;
    EXPECT_EQ(c.error().message(), k.message);
  }
  EXPECT_FALSE(fs::exists(logs() / "a.b.log"));
}

// The log's folder is made on the blocking pool with the rest of the log's file work: while the
// pool is busy the connection waits for it and the loop makes nothing. A folder that cannot be
// made fails the start with the system's error.
TEST_F(ClientTest, TheLogFolderIsMadeOnTheBlockingPool) {
  dovek_async::Runtime rt(1, 1);
  dovek_testing::HeldPool pool(rt);
  auto env = dovek_env::Environment({{"PATH", "/usr/bin:/bin"}}, {});
  auto connecting = dovek_async::spawn(
      rt.executor(), connect("fake", fake({"normal"}), logs(), work_.path(), env, rt.blocking_executor()));
  dovek_testing::turn_loop(rt.loop(0));  // the start has gone as far as it can on the loop
  EXPECT_FALSE(fs::exists(logs()));
  pool.release();
  auto c = connecting.wait();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(fs::is_directory(logs()));
  c->client->shutdown();

  std::ofstream(work_.path() / "file") << "";
  auto refused = dovek_async::spawn(rt.executor(), connect("fake", fake({"normal"}), work_.path() / "file" / "mcp",
                                                           work_.path(), env, rt.blocking_executor()))
                     .wait();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "failed to spawn MCP server 'fake': Not a directory (os error 20)");
}

// A stdio server, plain or managed, is started on the blocking pool, where its program was
// searched for: the start looks the program and the working folder up in the file system, which
// must not hold the loop. The loop's thread has started no child; the pool's one thread has.
TEST_F(ClientTest, TheServerIsStartedOnTheBlockingPool) {
  if (!dovek_testing::lists_thread_children()) GTEST_SKIP() << "this kernel does not list a thread's children";
  auto env = dovek_env::Environment({{"PATH", "/usr/bin:/bin"}}, {});
  for (bool managed : {false, true}) {
    dovek_async::Runtime rt(1, 1);
    pid_t loop = 0;
    rt.block_on([&] { loop = ::gettid(); });
    const pid_t pool =
        dovek_async::spawn(rt.executor(), dovek_async::run_blocking(rt.blocking_executor(), [] { return ::gettid(); }))
            .wait();
    ConnectContext ctx{logs(), work_.path(), env,
                       std::make_shared<const dovek_async::Executor>(rt.blocking_executor())};
    auto connecting = managed ? require_stdio_for_managed("fake", fake({"normal"}), ctx, /*graceful=*/false)
                              : connect("fake", fake({"normal"}), ctx);
    auto c = dovek_async::spawn(rt.executor(), std::move(connecting)).wait();
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(dovek_testing::children_of(loop), "") << (managed ? "managed" : "plain");
    EXPECT_NE(dovek_testing::children_of(pool), "") << (managed ? "managed" : "plain");
    c->client->shutdown();
  }
}

}  // namespace
}  // namespace dovek_mcp::client
