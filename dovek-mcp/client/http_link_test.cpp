// The client over streamable HTTP against a loopback fake MCP endpoint.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-mcp/client/client.h"
#include "dovek-mcp/client/http_link.h"
#include "formats/json_value.h"
#include "testing/http_server.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_mcp::client {
namespace {

namespace json = dovek_formats::json;
using dovek_config::mcp::ResolvedMcpServerConfig;
using dovek_config::mcp::ResolvedMcpTransport;
using dovek_testing::HttpRequest;
using dovek_testing::HttpResponse;

std::string rpc_result(const json::Value& id, json::Value result) {
  return json::Value(json::Object{{"jsonrpc", json::Value("2.0")}, {"id", id}, {"result", std::move(result)}}).dump();
}

// An initialize result of protocol version 2025-06-18.
json::Value initialized() {
  return json::Value(json::Object{
      {"protocolVersion", json::Value("2025-06-18")},
      {"capabilities", json::Value(json::Object{})},
      {"serverInfo", json::Value(json::Object{{"name", json::Value("fake")}, {"version", json::Value("1")}})}});
}

// A tool's answer: one text item.
json::Value said(std::string text) {
  return json::Value(
      json::Object{{"content", json::Value(json::Array{json::Value(json::Object{
                                   {"type", json::Value("text")}, {"text", json::Value(std::move(text))}})})}});
}

json::Value tool(std::string name) {
  return json::Value(
      json::Object{{"name", json::Value(std::move(name))}, {"inputSchema", json::Value(json::Object{})}});
}

// A small fake endpoint's answer to the handshake in the posted message `msg`: a notification is
// accepted, initialize is answered with the protocol version as JSON of the type `json_type`, and
// tools/list with `tools` as JSON or, given `tools_stream_type`, as an event stream of that type;
// none for any other request.
std::optional<HttpResponse> handshake_reply(const json::Value& msg, json::Array tools = {},
                                            const std::string& json_type = "application/json",
                                            std::optional<std::string> tools_stream_type = std::nullopt) {
  const auto* id = msg.find("id");
  if (!id) return HttpResponse::text(202, "");
  const std::string method = msg.find("method")->as_string();
  if (method == "initialize") return HttpResponse::text(200, rpc_result(*id, initialized()), json_type);
  if (method != "tools/list") return std::nullopt;
  std::string listed = rpc_result(*id, json::Value(json::Object{{"tools", json::Value(std::move(tools))}}));
  if (tools_stream_type) return HttpResponse::streamed({{"data: " + listed + "\n\n"}}, *tools_stream_type);
  return HttpResponse::text(200, listed, "application/json");
}

// Answers initialize as JSON, tools/list in two pages (the second as server-sent events), and
// echo calls as events preceded by a notification.
// An initialize status for which the endpoint answers with an event stream that ends unanswered.
constexpr unsigned kEndsUnanswered = 0;

class FakeEndpoint {
 public:
  explicit FakeEndpoint(unsigned init_status = 200) {
    server_.on("POST", "/mcp", [this, init_status](const HttpRequest& r) {
      auto msg = json::parse(r.body);
      if (!msg) return HttpResponse::text(400, "bad json");
      const auto* method = msg->find("method");
      const auto* id = msg->find("id");
      if (!id) return HttpResponse::text(202, "");
      std::string m = method ? method->as_string() : "";
      if (m == "initialize") {
        if (init_status == kEndsUnanswered) return HttpResponse::streamed({{": no answer\n\n"}});
        if (init_status != 200) return HttpResponse::text(init_status, "no");
        auto resp = HttpResponse::text(200, rpc_result(*id, initialized()), "application/json");
        resp.headers.emplace_back("Mcp-Session-Id", "s-1");
        return resp;
      }
      if (m == "tools/list") {
        const auto* params = msg->find("params");
        if (!params) {
          return HttpResponse::text(
              200,
              rpc_result(*id, json::Value(json::Object{{"tools", json::Value(json::Array{tool("b")})},
                                                       {"nextCursor", json::Value("2")}})),
              "application/json");
        }
        return HttpResponse::streamed(
            {{"data: " + rpc_result(*id, json::Value(json::Object{{"tools", json::Value(json::Array{tool("a")})}})) +
              "\n\n"}});
      }
      const auto* params = msg->find("params");
      if (const auto* name = params ? params->find("name") : nullptr; name && name->as_string() == "stall") {
        // Answered far too late for any caller.
        return HttpResponse::streamed({{"data: " + rpc_result(*id, said("late")) + "\n\n", std::chrono::seconds(20)}});
      }
      std::string note = R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})";
      return HttpResponse::streamed(
          {{"event: message\ndata: " + note + "\n\n"},
           {"data: " +
            rpc_result(*id, json::Value(json::Object{{"content", json::Value(json::Array{})},
                                                     {"echo", params ? *params : json::Value()}})) +
            "\r\n\r\n"}});
    });
  }
  std::string url() const { return server_.base_url() + "/mcp"; }
  std::vector<HttpRequest> requests() const { return server_.requests(); }

 private:
  dovek_testing::HttpServer server_;
};

class HttpClientTest : public ::testing::Test {
 protected:
  template <class T>
  T run(dovek_async::Async<T> op) {
    return dovek_async::spawn(rt_.executor(), std::move(op)).wait();
  }
  [[nodiscard]] std::expected<Connected, McpError> connect_to(ResolvedMcpServerConfig cfg) {
    return run(connect("remote", std::move(cfg), dir_.path(), dir_.path(), dovek_env::Environment({}, {}),
                       rt_.blocking_executor()));
  }
  static ResolvedMcpServerConfig http(std::string url, std::optional<std::string> bearer = {},
                                      std::map<std::string, std::string> headers = {}) {
    ResolvedMcpServerConfig cfg;
    cfg.transport.value =
        ResolvedMcpTransport::StreamableHttp{std::move(url), std::move(bearer), std::move(headers), {}};
    return cfg;
  }

  dovek_async::Runtime rt_{2};
  dovek_testing::TempDir dir_;
};

TEST_F(HttpClientTest, ListsEveryPageAndCallsOverEventStreams) {
  FakeEndpoint fake;
  auto c = connect_to(http(fake.url(), "tok", {{"X-Team", "blue"}}));
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(c->tools.size(), 2u);
  EXPECT_EQ(c->tools[0].name, "b");
  EXPECT_EQ(c->tools[1].name, "a");

  auto r = run(
      send_tool_call(std::chrono::seconds(5), c->client, "echo", json::Value(json::Object{{"x", json::Value(1)}}), {}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->dump(), R"({"content":[],"echo":{"arguments":{"x":1},"name":"echo"}})");

  auto reqs = fake.requests();
  ASSERT_GE(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].header("x-team"), "blue");
  EXPECT_EQ(reqs[0].header("mcp-session-id"), std::nullopt);
  // After initialize: the session and the negotiated version on every request.
  EXPECT_EQ(reqs[1].header("mcp-session-id"), "s-1");
  EXPECT_EQ(reqs[1].header("mcp-protocol-version"), "2025-06-18");
  EXPECT_NE(reqs[1].body.find("notifications/initialized"), std::string::npos) << reqs[1].body << " / " << reqs[2].body;
  c->client->shutdown();
}

// Calls that the server leaves unanswered past their time limit hold nothing that later calls
// need: as many as the blocking pool has threads, and the next call is still answered.
TEST_F(HttpClientTest, CallsLeftUnansweredDoNotHoldBackLaterOnes) {
  FakeEndpoint fake;
  auto c = connect_to(http(fake.url()));
  ASSERT_TRUE(c) << c.error().message();
  for (int i = 0; i < 5; ++i) {
    auto late = run(send_tool_call(std::chrono::seconds(1), c->client, "stall", json::Value(json::Object{}), {}));
    ASSERT_FALSE(late);
  }
  auto r = run(
      send_tool_call(std::chrono::seconds(5), c->client, "echo", json::Value(json::Object{{"x", json::Value(1)}}), {}));
  ASSERT_TRUE(r) << r.error().message();
  c->client->shutdown();
}

// The answer to a request of the server is no notification that later messages keep their order
// behind: a server that pings inside a call's event stream and never finishes taking the answer
// holds back no later call.
TEST_F(HttpClientTest, AnAnswerToTheServerLeftUntakenHoldsBackNoLaterCall) {
  dovek_testing::HttpServer server;
  std::atomic<int> pongs = 0;
  server.on("POST", "/mcp", [&](const HttpRequest& r) {
    auto msg = json::parse(r.body);
    const auto* id = msg->find("id");
    if (id && msg->find("result")) {
      ++pongs;
      return HttpResponse::streamed({{"", std::chrono::seconds(20)}});
    }
    if (auto reply = handshake_reply(*msg)) return *reply;
    const std::string name = msg->find("params")->find("name")->as_string();
    std::string answer = "data: " + rpc_result(*id, said(name)) + "\n\n";
    if (name != "pinger") return HttpResponse::streamed({{answer}});
    const std::string ping = R"(data: {"jsonrpc":"2.0","id":"p1","method":"ping"})";
    return HttpResponse::streamed({{ping + "\n\n"}, {answer}});
  });
  auto c = connect_to(http(server.base_url() + "/mcp"));
  ASSERT_TRUE(c) << c.error().message();
  auto pinged = run(send_tool_call(std::chrono::seconds(5), c->client, "pinger", json::Value(json::Object{}), {}));
  ASSERT_TRUE(pinged) << pinged.error().message();
  ASSERT_TRUE(dovek_testing::wait_until([&] { return pongs.load() == 1; }));
  auto r = run(send_tool_call(std::chrono::seconds(3), c->client, "echo", json::Value(json::Object{}), {}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->dump(), said("echo").dump());
  c->client->shutdown();
}

// A server that floods the client with requests faster than it takes the answers is read on only
// as it takes them: each answer is an exchange of its own, and without a bound on those on their
// way the flood opened a socket for each, until the program had no descriptors left. The calls
// of the client still go through meanwhile.
TEST_F(HttpClientTest, AFloodOfServerRequestsWaitsForTheServerToTakeTheAnswers) {
  constexpr int kPings = 3000;
  constexpr int kInFlight = 32;
  dovek_testing::HttpServer server;
  std::atomic<int> pongs = 0;
  server.on("POST", "/mcp", [&](const HttpRequest& r) {
    auto msg = json::parse(r.body);
    const auto* id = msg->find("id");
    if (id && msg->find("result")) {
      ++pongs;
      return HttpResponse::streamed({{"", std::chrono::seconds(1)}});
    }
    if (auto reply = handshake_reply(*msg)) return *reply;
    return HttpResponse::streamed({{"data: " + rpc_result(*id, said("echo")) + "\n\n"}});
  });
  server.on("GET", "/mcp", [&](const HttpRequest&) {
    std::string pings;
    for (int i = 0; i < kPings; ++i)
      pings += R"(data: {"jsonrpc":"2.0","method":"ping","id":)" + std::to_string(i) + "}\n\n";
    return HttpResponse::streamed({{pings}, {"", std::chrono::seconds(20)}});
  });
  auto c = connect_to(http(server.base_url() + "/mcp"));
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(dovek_testing::wait_until([&] { return pongs.load() >= kInFlight; }));
  auto r = run(send_tool_call(std::chrono::seconds(5), c->client, "echo", json::Value(json::Object{}), {}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_LE(pongs.load(), kInFlight);
  // Once the server has taken the first answers, the next requests are read.
  EXPECT_TRUE(dovek_testing::wait_until([&] { return pongs.load() >= 2 * kInFlight; }, std::chrono::seconds(5)));
  c->client->shutdown();
}

size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The process's sockets, the fake server's ends included.
size_t socket_count() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).native().starts_with("socket:")) ++n;
  }
  return n;
}

// Exchanges the server leaves unanswered take no thread: with more of them waiting than the
// blocking pool has threads, the process has the threads it had when idle, and a healthy call
// and the pool still go through. The close ends them all at once, releasing their connections
// (the server's ends stay, waiting to answer), and ends the server's session.
TEST_F(HttpClientTest, UnansweredExchangesTakeNoThread) {
  constexpr size_t kStuck = 8;
  FakeEndpoint fake;
  auto c = connect_to(http(fake.url()));
  ASSERT_TRUE(c) << c.error().message();
  auto count = [&](std::string_view method, std::string_view body) {
    auto reqs = fake.requests();
    return static_cast<size_t>(std::ranges::count_if(
        reqs, [&](const HttpRequest& q) { return q.method == method && q.body.find(body) != std::string::npos; }));
  };
  // The server offers no stream of its own (no GET route): once refused, the link is idle.
  ASSERT_TRUE(dovek_testing::wait_until([&] { return count("GET", "") == 1; }));
  const size_t idle_threads = thread_count();
  const size_t idle_sockets = socket_count();

  std::vector<dovek_async::TaskHandle<CallResult>> stuck;
  for (size_t i = 0; i < kStuck; ++i)
    stuck.push_back(dovek_async::spawn(rt_.executor(), send_tool_call(std::chrono::seconds(120), c->client, "stall",
                                                                      json::Value(json::Object{}), {})));
  ASSERT_TRUE(dovek_testing::wait_until([&] { return count("POST", "\"stall\"") == kStuck; }));
  EXPECT_EQ(thread_count(), idle_threads);
  auto r = run(
      send_tool_call(std::chrono::seconds(5), c->client, "echo", json::Value(json::Object{{"x", json::Value(1)}}), {}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(run(dovek_async::run_blocking(rt_.blocking_executor(), [] { return 7; })), 7);

  c->client->shutdown();
  for (auto& t : stuck) EXPECT_FALSE(t.wait());
  EXPECT_TRUE(dovek_testing::wait_until([&] { return socket_count() <= idle_sockets + kStuck; }))
      << socket_count() << " sockets, " << idle_sockets << " when idle";
  ASSERT_TRUE(dovek_testing::wait_until([&] { return count("DELETE", "") == 1; }));
  for (const auto& q : fake.requests())
    if (q.method == "DELETE") {
      EXPECT_EQ(q.header("mcp-session-id"), "s-1");
      EXPECT_EQ(q.header("mcp-protocol-version"), "2025-06-18");
    }
}

// A call given up on (its time limit passed, or it was cancelled) lets go of its exchange: a
// server that never answers, or streams notifications without end, held the call's connection
// for as long as it kept the stream open, one more for each call that timed out.
TEST_F(HttpClientTest, ACallGivenUpOnLetsGoOfItsConnection) {
  FakeEndpoint fake;
  auto c = connect_to(http(fake.url()));
  ASSERT_TRUE(c) << c.error().message();
  // Once the server's own stream is refused, the connection is idle.
  ASSERT_TRUE(dovek_testing::wait_until([&] {
    auto reqs = fake.requests();
    return std::ranges::any_of(reqs, [](const HttpRequest& q) { return q.method == "GET"; });
  }));
  auto ok = run(send_tool_call(std::chrono::seconds(5), c->client, "echo", json::Value(json::Object{}), {}));
  ASSERT_TRUE(ok) << ok.error().message();
  const size_t idle = socket_count();
  for (int i = 0; i < 3; ++i) {
    auto late = run(send_tool_call(std::chrono::seconds(1), c->client, "stall", json::Value(json::Object{}), {}));
    ASSERT_FALSE(late);
  }
  // The fake's ends of the stalled exchanges wait to answer; the client's have gone.
  EXPECT_TRUE(dovek_testing::wait_until([&] { return socket_count() <= idle + 3; }, std::chrono::seconds(3)))
      << socket_count() << " sockets, " << idle << " before the calls";
  auto r = run(send_tool_call(std::chrono::seconds(5), c->client, "echo", json::Value(json::Object{}), {}));
  ASSERT_TRUE(r) << r.error().message();
  c->client->shutdown();
}

// The end of the session is bounded: a server that never finishes answering it holds the
// closed connection's sockets only for a while.
TEST_F(HttpClientTest, AnEndOfSessionLeftUnansweredIsLetGo) {
  auto feed = std::make_shared<dovek_testing::HttpFeed>();
  dovek_testing::HttpServer server;
  server.on("POST", "/mcp", [](const HttpRequest& r) {
    auto msg = json::parse(r.body);
    auto reply = handshake_reply(*msg);
    reply->headers.emplace_back("Mcp-Session-Id", "s-1");
    return *reply;
  });
  server.on("DELETE", "/mcp", [feed](const HttpRequest&) { return HttpResponse::fed(feed, "text/plain"); });
  const size_t idle_sockets = socket_count();
  {
    auto c = connect_to(http(server.base_url() + "/mcp"));
    ASSERT_TRUE(c) << c.error().message();
    c->client->shutdown();
  }
  ASSERT_TRUE(dovek_testing::wait_until(
      [&] { return std::ranges::count(server.requests(), std::string("DELETE"), &HttpRequest::method) == 1; }));
  // The server's end of the exchange stays, waiting to go on.
  EXPECT_TRUE(dovek_testing::wait_until([&] { return socket_count() <= idle_sockets + 1; }, std::chrono::seconds(15)))
      << socket_count() << " sockets, " << idle_sockets << " when idle";
  feed->end();
}

// A connection made on a thread's own event loop (as a turn of `exec` runs) lives on a loop of
// the runtime: that thread ends with its task although the server's own stream stays open, and
// the connection still serves calls afterwards.
TEST_F(HttpClientTest, ConnectionMadeOnAThreadsOwnLoopLetsTheThreadEnd) {
  dovek_testing::HttpServer server;
  auto stream = std::make_shared<dovek_testing::HttpFeed>();
  server.on("POST", "/mcp", [](const HttpRequest& r) {
    auto msg = json::parse(r.body);
    if (auto reply = handshake_reply(*msg)) return *reply;
    return HttpResponse::text(200, rpc_result(*msg->find("id"), said("fine")), "application/json");
  });
  server.on("GET", "/mcp", [stream](const HttpRequest&) { return HttpResponse::fed(stream, "text/event-stream"); });

  // Named: connect takes the pool by reference, and the task runs after this statement.
  const dovek_async::Executor pool = rt_.blocking_executor();
  auto on_thread = dovek_async::spawn(
      rt_.executor(), dovek_async::run_on_own_thread(connect("remote", http(server.base_url() + "/mcp"), dir_.path(),
                                                             dir_.path(), dovek_env::Environment({}, {}), pool),
                                                     [] {}));
  const bool ended = dovek_testing::wait_until([&] { return on_thread.is_finished(); });
  // Lets a thread that the stream held end after all, so that the failure ends too.
  if (!ended) stream->end();
  auto c = on_thread.wait();
  ASSERT_TRUE(ended);
  ASSERT_TRUE(c) << c.error().message();
  auto r = run(send_tool_call(std::chrono::seconds(5), c->client, "echo", json::Value(json::Object{}), {}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, said("fine"));
  // The stream opened once and is still open.
  EXPECT_TRUE(dovek_testing::wait_until(
      [&] { return std::ranges::count(server.requests(), std::string("GET"), &HttpRequest::method) == 1; }));
  c->client->shutdown();
  stream->end();
}

// A connection that outlives its runtime closes without it: nothing runs any more to end the
// server's session, and nothing is started on the loop that has gone.
TEST_F(HttpClientTest, ConnectionThatOutlivesItsRuntimeClosesWithoutIt) {
  FakeEndpoint fake;
  std::optional<Connected> c;
  {
    dovek_async::Runtime rt(1);
    auto connected = dovek_async::spawn(rt.executor(), connect("remote", http(fake.url()), dir_.path(), dir_.path(),
                                                               dovek_env::Environment({}, {}), rt.blocking_executor()))
                         .wait();
    ASSERT_TRUE(connected) << connected.error().message();
    c = std::move(*connected);
  }
  c->client->shutdown();
  c.reset();
  for (const auto& q : fake.requests()) EXPECT_NE(q.method, "DELETE");
}

// A session id that is empty names no session: later requests carry none, and the close ends
// nothing at the server.
TEST_F(HttpClientTest, AnEmptySessionIdNamesNoSession) {
  dovek_testing::HttpServer server;
  server.on("POST", "/mcp", [](const HttpRequest& r) {
    auto msg = json::parse(r.body);
    auto reply = handshake_reply(*msg, json::Array{tool("echo")});
    if (!reply) reply = HttpResponse::text(200, rpc_result(*msg->find("id"), said("fine")), "application/json");
    reply->headers.emplace_back("Mcp-Session-Id", "");
    return *reply;
  });
  auto c = connect_to(http(server.base_url() + "/mcp"));
  ASSERT_TRUE(c) << c.error().message();
  auto r = run(send_tool_call(std::chrono::seconds(5), c->client, "echo", json::Value(json::Object{}), {}));
  ASSERT_TRUE(r) << r.error().message();
  c->client->shutdown();
  EXPECT_FALSE(dovek_testing::wait_until(
      [&] { return std::ranges::count(server.requests(), std::string("DELETE"), &HttpRequest::method) > 0; },
      std::chrono::milliseconds(300)));
  for (const auto& q : server.requests()) EXPECT_EQ(q.header("mcp-session-id"), std::nullopt) << q.body;
}

TEST_F(HttpClientTest, RefusalsOfTheEndpoint) {
  struct Case {
    unsigned status;
    std::string message;
  };
  const Case cases[] = {
      {401, "MCP server 'remote' requires authentication. Run `velmora mcp login remote` or authenticate from `/mcp`."},
      {500,
       "MCP server 'remote' handshake failed: serve failed: Send message error HTTP status 500: no, when send "
       "initialize request"},
      {kEndsUnanswered, "MCP server 'remote' handshake failed: serve failed: connection closed: initialize response"},
  };
  for (const auto& k : cases) {
    FakeEndpoint fake(k.status);
    auto c = connect_to(http(fake.url()));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), k.message) << k.status;
  }
}

// A refusal's body and an answer's media type are the server's bytes: the failure shows them as
// text, the body in the charset it names (UTF-8 when it names none), bytes that are no text
// replaced, so that the failure can go wherever text goes.
TEST_F(HttpClientTest, RefusalsAreShownAsText) {
  struct Case {
    unsigned status;
    std::string body, type;
    std::string error;
  };
  const std::string sent = "MCP server 'remote' handshake failed: serve failed: ";
  const Case cases[] = {
      {500, "caf\xe9", "text/plain; charset=iso-8859-1",
       sent + "Send message error HTTP status 500: caf\xc3\xa9, when send initialize request"},
      {500, "caf\xc3\xa9 \xff", "text/plain",
       sent + "Send message error HTTP status 500: caf\xc3\xa9 \xef\xbf\xbd, when send initialize request"},
      {200, "{}", "text/\xff", sent + "unexpected content type: text/\xef\xbf\xbd"},
  };
  for (const auto& k : cases) {
    dovek_testing::HttpServer server;
    server.on("POST", "/mcp", [&](const HttpRequest&) { return HttpResponse::text(k.status, k.body, k.type); });
    auto c = connect_to(http(server.base_url() + "/mcp"));
    ASSERT_FALSE(c) << k.error;
    EXPECT_EQ(c.error().message(), k.error);
  }
}

// A server that cannot be reached is named in the failure without the credentials of its URL.
TEST_F(HttpClientTest, AnUnreachableServerIsNamedWithoutItsCredentials) {
  std::string dead;
  {
    dovek_testing::HttpServer gone;
    dead = gone.base_url();
  }
  const std::string port = dead.substr(dead.rfind(':') + 1);
  auto c = connect_to(http("http://user:hunter2@127.0.0.1:" + port + "/mcp?token=abc#frag"));
  ASSERT_FALSE(c);
  const std::string message = c.error().message();
  EXPECT_EQ(message.rfind(
                "MCP server 'remote' handshake failed: serve failed: Send message error error sending request for url "
                "(http://redacted:redacted@127.0.0.1:" +
                    port + "/mcp?token=<redacted>): ",
                0),
            0u)
      << message;
  EXPECT_EQ(message.find("hunter2"), std::string::npos);
  EXPECT_EQ(message.find("abc"), std::string::npos);
}

// Replies whose bodies the link uses only the start of, or nothing of, and that never end: the
// answer comes from what has arrived, and the rest is neither awaited nor kept.
TEST_F(HttpClientTest, BodiesThatNeverEndDoNotHoldTheConnection) {
  struct Case {
    unsigned status;
    bool to_initialize;  // else to the notification that follows it
    std::string error;   // empty: the connection is made
  };
  const Case cases[] = {
      {500, true,
       "MCP server 'remote' handshake failed: serve failed: Send message error HTTP status 500: " +
           std::string(512, 'x') + ", when send initialize request"},
      {401, true,
       "MCP server 'remote' requires authentication. Run `velmora mcp login remote` or authenticate from `/mcp`."},
      {202, false, ""},
      {500, false,
       "MCP server 'remote' handshake failed: serve failed: Send message error HTTP status 500: " +
           std::string(512, 'x') + ", when send initialized notification"},
      {401, false,
       "MCP server 'remote' requires authentication. Run `velmora mcp login remote` or authenticate from `/mcp`."},
  };
  for (const auto& k : cases) {
    auto feed = std::make_shared<dovek_testing::HttpFeed>();
    for (int i = 0; i < 4; ++i) feed->push(std::string(64 << 10, 'x'));
    auto endless = [&] {
      auto resp = HttpResponse::fed(feed, "text/plain");
      resp.status = k.status;
      return resp;
    };
    dovek_testing::HttpServer server;
    server.on("POST", "/mcp", [&](const HttpRequest& r) {
      auto msg = json::parse(r.body);
      const auto* id = msg->find("id");
      if (!id) return k.to_initialize ? HttpResponse::text(202, "") : endless();
      std::string method = msg->find("method")->as_string();
      if (method == "initialize" && k.to_initialize) return endless();
      auto result = method == "initialize" ? initialized()
                                           : json::Value(json::Object{{"tools", json::Value(json::Array{tool("a")})}});
      return HttpResponse::text(200, rpc_result(*id, std::move(result)), "application/json");
    });
    auto cfg = http(server.base_url() + "/mcp");
    cfg.startup_timeout_sec = 10;
    auto c = connect_to(std::move(cfg));
    if (k.error.empty()) {
      ASSERT_TRUE(c) << k.status << ": " << c.error().message();
      EXPECT_EQ(c->tools.size(), 1u);
      c->client->shutdown();
    } else {
      ASSERT_FALSE(c) << k.status;
      EXPECT_EQ(c.error().message(), k.error);
    }
    feed->end();
  }
}

TEST_F(HttpClientTest, TokensOverPlainHttp) {
  // A token obtained by OAuth never leaves this machine over plain http; a configured one does,
  // and the loopback address is this machine.
  // A name that only begins like a loopback address is a name like any other.
  for (const char* url : {"http://mcp.example.com/mcp", "http://127.evil.invalid/mcp"}) {
    auto oauth = http(url, "tok");
    std::get<ResolvedMcpTransport::StreamableHttp>(oauth.transport.value).oauth =
        dovek_config::mcp::ResolvedMcpOAuth{"aud", "client", {"s"}};
    auto refused = connect_to(oauth);
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error().message(),
              "MCP server 'remote' handshake failed: refusing to send an OAuth access token over plain http to a "
              "non-loopback address; use https");
  }

  FakeEndpoint fake;
  auto local = http(fake.url(), "tok");
  std::get<ResolvedMcpTransport::StreamableHttp>(local.transport.value).oauth =
      dovek_config::mcp::ResolvedMcpOAuth{"aud", "client", {"s"}};
  auto c = connect_to(local);
  ASSERT_TRUE(c) << c.error().message();
  c->client->shutdown();
}

// The server's own event stream and the resumption of cut streams: the GET stream carries a
// ping and a roots request (answered by posts), breaks off and is reopened from its last event;
// a call's event stream that ends before the answer resumes from its priming event.
class ResumingEndpoint {
 public:
  ResumingEndpoint() {
    server_.on("POST", "/mcp", [this](const HttpRequest& r) {
      auto msg = json::parse(r.body);
      if (!msg) return HttpResponse::text(400, "bad json");
      const auto* id = msg->find("id");
      const auto* method = msg->find("method");
      if (!id || !method) return HttpResponse::text(202, "");
      std::string m = method->as_string();
      if (m == "initialize") {
        auto resp = HttpResponse::text(200, rpc_result(*id, initialized()), "application/json");
        resp.headers.emplace_back("Mcp-Session-Id", "s-9");
        return resp;
      }
      if (m == "tools/list")
        return HttpResponse::text(
            200, rpc_result(*id, json::Value(json::Object{{"tools", json::Value(json::Array{})}})), "application/json");
      {
        std::lock_guard lock(mu_);
        call_id_ = id->as_u64();
      }
      return HttpResponse::streamed({{"id: e1\nretry: 10\ndata:\n\n"}});
    });
    server_.on("GET", "/mcp", [this](const HttpRequest& r) {
      auto last = r.header("last-event-id").value_or("");
      if (last.empty())
        return HttpResponse::streamed(
            {{"retry: 10\nid: 7\ndata: {\"jsonrpc\":\"2.0\",\"id\":\"srv-1\",\"method\":\"ping\"}\n\n"},
             {"id: 7b\ndata: {\"jsonrpc\":\"2.0\",\"id\":\"cut\",\"method\":\"pi"}});
      if (last == "7")
        return HttpResponse::streamed(
            {{"id: 8\ndata: {\"jsonrpc\":\"2.0\",\"id\":\"srv-2\",\"method\":\"roots/list\"}\n\n"}});
      if (last == "e1") {
        std::lock_guard lock(mu_);
        return HttpResponse::streamed(
            {{"id: e2\ndata: " +
              rpc_result(json::Value(call_id_), json::Value(json::Object{{"content", json::Value(json::Array{})},
                                                                         {"ok", json::Value(true)}})) +
              "\n\n"}});
      }
      return HttpResponse::text(405, "");
    });
  }
  std::string url() const { return server_.base_url() + "/mcp"; }
  std::vector<HttpRequest> requests() const { return server_.requests(); }

 private:
  dovek_testing::HttpServer server_;
  std::mutex mu_;
  uint64_t call_id_ = 0;
};

TEST_F(HttpClientTest, ServerStreamIsReopenedFromItsLastEventAndCutCallsResume) {
  ResumingEndpoint fake;
  auto c = connect_to(http(fake.url(), "tok"));
  ASSERT_TRUE(c) << c.error().message();
  auto r = run(send_tool_call(std::chrono::seconds(5), c->client, "echo", json::Value(json::Object{}), {}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->dump(), R"({"content":[],"ok":true})");

  // Both server requests answered, then the stream refused (405) and left closed.
  std::vector<HttpRequest> reqs;
  auto answered = [&](std::string_view id) {
    for (const auto& q : reqs)
      if (q.method == "POST" && q.body.find(id) != std::string::npos) return q.body;
    return std::string();
  };
  auto gets = [&] { return std::ranges::count(reqs, std::string("GET"), &HttpRequest::method); };
  (void)dovek_testing::wait_until([&] {
    reqs = fake.requests();
    return !answered("\"srv-2\"").empty() && gets() == 4;
  });
  EXPECT_NE(answered("\"srv-1\"").find(R"("result":{})"), std::string::npos) << answered("\"srv-1\"");
  EXPECT_NE(answered("\"srv-2\"").find("-32601"), std::string::npos) << answered("\"srv-2\"");
  EXPECT_EQ(answered("\"cut\""), "");
  std::vector<std::string> last_ids;
  for (const auto& q : reqs) {
    if (q.method != "GET") continue;
    last_ids.push_back(q.header("last-event-id").value_or("-"));
    EXPECT_EQ(q.header("accept"), "text/event-stream");
    EXPECT_EQ(q.header("mcp-session-id"), "s-9");
    EXPECT_EQ(q.header("authorization"), "Bearer tok");
    EXPECT_EQ(q.header("mcp-protocol-version"), "2025-06-18");
  }
  std::ranges::sort(last_ids);
  EXPECT_EQ(last_ids, (std::vector<std::string>{"-", "7", "8", "e1"}));
  c->client->shutdown();
}

// A call's event stream that cannot be resumed fails the call: one without event ids, and one
// whose event outgrows the message bound (resuming would only send it again); so does a JSON
// answer over the bound. The failure stays with its call: the next one is answered.
TEST_F(HttpClientTest, CutCallsThatCannotResumeFail) {
  struct Case {
    std::vector<dovek_testing::HttpChunk> stream;
    std::string error;
    std::string content_type = "text/event-stream";
  };
  const Case cases[] = {
      {{{"data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"}},
       "the event stream ended without a response"},
      {{{"id: e1\nretry: 10\ndata:\n\nid: e2\ndata: "}, {std::string(9 << 20, 'a')}, {std::string(9 << 20, 'a')}},
       "event stream message exceeds 16777216 bytes"},
      {{{std::string(9 << 20, ' ')}, {std::string(9 << 20, ' ')}},
       "response exceeds 16777216 bytes",
       "application/json"},
  };
  for (const auto& k : cases) {
    dovek_testing::HttpServer cut;
    std::atomic<int> calls = 0;
    cut.on("POST", "/mcp", [&](const HttpRequest& r) {
      auto msg = json::parse(r.body);
      if (auto reply = handshake_reply(*msg)) return *reply;
      if (calls++ == 0) return HttpResponse::streamed(k.stream, k.content_type);
      return HttpResponse::text(200, rpc_result(*msg->find("id"), said("fine")), "application/json");
    });
    auto c = connect_to(http(cut.base_url() + "/mcp"));
    ASSERT_TRUE(c) << c.error().message();
    // The limit only bounds a hang; the stream's own end must fail the call.
    auto r = run(send_tool_call(std::chrono::seconds(120), c->client, "echo", json::Value(json::Object{}), {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "MCP server 'remote' rpc error for 'echo': " + k.error);
    auto next = run(send_tool_call(std::chrono::seconds(120), c->client, "echo", json::Value(json::Object{}), {}));
    ASSERT_TRUE(next) << k.error << ": " << next.error().message();
    EXPECT_EQ(*next, said("fine"));
    for (const auto& q : cut.requests()) EXPECT_EQ(q.header("last-event-id"), std::nullopt) << k.error;
    c->client->shutdown();
  }
}

// A message of exactly the bound is answered, one byte more fails the call, whether its event
// comes in one piece or cut into several.
TEST_F(HttpClientTest, EventsAtTheMessageBoundWholeOrInPieces) {
  struct Case {
    size_t extra;
    bool in_pieces;
  };
  const Case cases[] = {{0, false}, {0, true}, {1, false}, {1, true}};
  std::atomic<size_t> next = 0;
  std::string text;
  dovek_testing::HttpServer server;
  server.on("POST", "/mcp", [&](const HttpRequest& r) {
    auto msg = json::parse(r.body);
    if (auto reply = handshake_reply(*msg)) return *reply;
    const auto* id = msg->find("id");
    const Case& k = cases[next++];
    size_t size = kMaxMessageLineBytes + k.extra;
    text = std::string(size - rpc_result(*id, said("")).size(), 'a');
    std::string message = rpc_result(*id, said(text));
    if (!k.in_pieces) return HttpResponse::streamed({{"data: " + message + "\n\n"}});
    return HttpResponse::streamed({{"data: " + message.substr(0, size / 2)}, {message.substr(size / 2)}, {"\n\n"}});
  });
  auto c = connect_to(http(server.base_url() + "/mcp"));
  ASSERT_TRUE(c) << c.error().message();
  for (const auto& k : cases) {
    auto r = run(send_tool_call(std::chrono::seconds(120), c->client, "echo", json::Value(json::Object{}), {}));
    std::string name = std::to_string(k.extra) + (k.in_pieces ? " in pieces" : " whole");
    if (k.extra == 0) {
      ASSERT_TRUE(r) << name << ": " << r.error().message();
      EXPECT_EQ(*r, said(text)) << name;
    } else {
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.error().message(),
                "MCP server 'remote' rpc error for 'echo': event stream message exceeds 16777216 bytes")
          << name;
    }
  }
  c->client->shutdown();
}

// An answer is read by its media type, whatever the case of its letters, its blanks or its
// parameters; a longer type that merely begins with a known one is not that type.
TEST_F(HttpClientTest, AnswersAreReadByTheirMediaType) {
  struct Case {
    std::string json_type, stream_type;
    std::string error;  // empty when the connection succeeds
  };
  const Case cases[] = {
      {"application/json", "text/event-stream", ""},
      {"Application/JSON; charset=utf-8", "Text/Event-Stream;charset=UTF-8", ""},
      {" application/json ;q=1", "TEXT/EVENT-STREAM ", ""},
      {"application/json-seq", "text/event-stream",
       "MCP server 'remote' handshake failed: serve failed: unexpected content type: application/json-seq"},
      {"application/json", "text/event-streams",
       "MCP server 'remote' handshake failed: tools/list failed: unexpected content type: text/event-streams"},
  };
  for (const auto& k : cases) {
    dovek_testing::HttpServer server;
    server.on("POST", "/mcp", [&](const HttpRequest& r) {
      auto msg = json::parse(r.body);
      auto reply = handshake_reply(*msg, json::Array{tool("a")}, k.json_type, k.stream_type);
      return reply ? *reply : HttpResponse::text(404, "");
    });
    auto c = connect_to(http(server.base_url() + "/mcp"));
    if (k.error.empty()) {
      ASSERT_TRUE(c) << k.json_type << " / " << k.stream_type << ": " << c.error().message();
      ASSERT_EQ(c->tools.size(), 1u);
      EXPECT_EQ(c->tools[0].name, "a");
      c->client->shutdown();
    } else {
      ASSERT_FALSE(c) << k.json_type << " / " << k.stream_type;
      EXPECT_EQ(c.error().message(), k.error);
    }
  }
}

// A server that forgets its sessions: each initialize begins session s-1, s-2, ..., a request
// naming another session is refused with 404, a call is answered with the session it ran in, and
// the session's own event stream ends when the session is forgotten.
// `refuse_renewal` is the status given to every initialize after the first (200: none,
// kNeverAnswers: an event stream that brings nothing for far too long),
// `forget_at_once` forgets each later session once it is initialized, and without `sessions` the
// server names no session and refuses every call with 404.
class ForgetfulEndpoint {
 public:
  static constexpr unsigned kNeverAnswers = 0;
  explicit ForgetfulEndpoint(unsigned refuse_renewal = 200, bool forget_at_once = false, bool sessions = true) {
    server_.on("POST", "/mcp", [=, this](const HttpRequest& r) {
      auto msg = json::parse(r.body);
      const auto* id = msg->find("id");
      std::lock_guard lock(mu_);
      std::string method = id ? msg->find("method")->as_string() : "";
      if (method == "initialize") {
        if (begun_ > 0 && refuse_renewal_ == kNeverAnswers)
          return HttpResponse::streamed({{": later\n\n", std::chrono::seconds(20)}});
        if (begun_ > 0 && refuse_renewal_ != 200) return HttpResponse::text(refuse_renewal_, "no");
        auto resp = HttpResponse::text(200, rpc_result(*id, initialized()), "application/json");
        if (!sessions) return resp;
        current_ = "s-" + std::to_string(++begun_);
        resp.headers.emplace_back("Mcp-Session-Id", current_);
        return resp;
      }
      if (sessions && r.header("mcp-session-id") != current_) return HttpResponse::text(404, "Session not found");
      if (!id) {
        if (forget_at_once && begun_ > 1) current_.clear();
        return HttpResponse::text(202, "");
      }
      if (method == "tools/list")
        return HttpResponse::text(
            200, rpc_result(*id, json::Value(json::Object{{"tools", json::Value(json::Array{tool("echo")})}})),
            "application/json");
      if (!sessions) return HttpResponse::text(404, "gone");
      return HttpResponse::text(200, rpc_result(*id, said("in " + current_)), "application/json");
    });
    // The server's own stream of a session, open until the session is forgotten.
    server_.on("GET", "/mcp", [this](const HttpRequest& r) {
      std::lock_guard lock(mu_);
      if (current_.empty() || r.header("mcp-session-id") != current_) return HttpResponse::text(404, "");
      if (stream_) stream_->end();
      stream_ = std::make_shared<dovek_testing::HttpFeed>();
      return HttpResponse::fed(stream_, "text/event-stream");
    });
    refuse_renewal_ = refuse_renewal;
  }
  ~ForgetfulEndpoint() { forget(); }
  std::string url() const { return server_.base_url() + "/mcp"; }
  std::vector<HttpRequest> requests() const { return server_.requests(); }
  void forget() {
    std::lock_guard lock(mu_);
    current_.clear();
    if (stream_) stream_->end();
  }
  void refuse_renewal(unsigned status) {
    std::lock_guard lock(mu_);
    refuse_renewal_ = status;
  }
  size_t count(std::string_view method) const {
    auto reqs = requests();
    return static_cast<size_t>(std::ranges::count_if(reqs, [&](const HttpRequest& q) {
      return q.body.find("\"method\":\"" + std::string(method) + "\"") != std::string::npos;
    }));
  }

 private:
  dovek_testing::HttpServer server_;
  std::mutex mu_;
  unsigned refuse_renewal_ = 200;
  int begun_ = 0;
  std::string current_;
  std::shared_ptr<dovek_testing::HttpFeed> stream_;
};

// A server that has forgotten the session is sent the initialize request again, without the old
// session's id, then the initialized notification, and the call goes through in the new session;
// calls that find the session gone together share that one new session.
TEST_F(HttpClientTest, AForgottenSessionIsBegunAgainAndTheCallGoesThrough) {
  ForgetfulEndpoint fake;
  auto c = connect_to(http(fake.url(), "tok"));
  ASSERT_TRUE(c) << c.error().message();
  auto call = [&] {
    return dovek_async::spawn(
        rt_.executor(), send_tool_call(std::chrono::seconds(10), c->client, "echo", json::Value(json::Object{}), {}));
  };
  auto first = call().wait();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, said("in s-1"));

  fake.forget();
  std::vector<dovek_async::TaskHandle<CallResult>> together;
  for (int i = 0; i < 4; ++i) together.push_back(call());
  for (auto& t : together) {
    auto r = t.wait();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, said("in s-2"));
  }
  auto later = call().wait();
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(*later, said("in s-2"));
  EXPECT_EQ(fake.count("initialize"), 2u);

  auto reqs = fake.requests();
  std::vector<HttpRequest> renewal;
  bool seen_first = false;
  for (const auto& q : reqs)
    if (q.body.find("\"method\":\"initialize\"") != std::string::npos && std::exchange(seen_first, true))
      renewal.push_back(q);
  ASSERT_EQ(renewal.size(), 1u);
  EXPECT_EQ(renewal[0].header("mcp-session-id"), std::nullopt);
  EXPECT_EQ(renewal[0].header("mcp-protocol-version"), std::nullopt);
  EXPECT_EQ(renewal[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(renewal[0].body, reqs[0].body);
  // The initialized notification in the new session, before any call goes on in it.
  size_t notified = 0, first_call_in_new = 0;
  for (size_t i = 0; i < reqs.size(); ++i) {
    if (reqs[i].header("mcp-session-id") != "s-2") continue;
    if (reqs[i].body.find("notifications/initialized") != std::string::npos && notified == 0) notified = i;
    if (reqs[i].body.find("tools/call") != std::string::npos && first_call_in_new == 0) first_call_in_new = i;
  }
  EXPECT_NE(notified, 0u);
  EXPECT_LT(notified, first_call_in_new);
  EXPECT_EQ(reqs[first_call_in_new].header("mcp-protocol-version"), "2025-06-18");
  // The server's own stream is opened again in the new session.
  EXPECT_TRUE(dovek_testing::wait_until([&] {
    return std::ranges::any_of(
        fake.requests(), [](const HttpRequest& q) { return q.method == "GET" && q.header("mcp-session-id") == "s-2"; });
  }));

  c->client->shutdown();
  ASSERT_TRUE(dovek_testing::wait_until(
      [&] { return std::ranges::count(fake.requests(), std::string("DELETE"), &HttpRequest::method) == 1; }));
  for (const auto& q : fake.requests()) {
    if (q.method == "DELETE") {
      EXPECT_EQ(q.header("mcp-session-id"), "s-2");
    }
  }
}

// A new session that cannot begin fails the call that needed it with the reason, and the next
// call tries again; a server that forgets even the new session fails the call once, without
// beginning sessions without end; a 404 to a request that named no session is the server's
// refusal of that request.
TEST_F(HttpClientTest, SessionsThatCannotBeBegunAgain) {
  struct Case {
    std::string name;
    unsigned refuse_renewal;
    bool forget_at_once, sessions;
    std::string error;
    size_t initializes;  // after the failed call
    std::optional<uint64_t> startup_secs = std::nullopt;
  };
  const std::string prefix = "MCP server 'remote' rpc error for 'echo': ";
  const Case cases[] = {
      {"refused", 500, false, true,
       prefix + "the server ended the session and a new one could not begin: HTTP status 500: no", 2},
      {"login", 401, false, true,
       "MCP server 'remote' requires authentication. Run `velmora mcp login remote` or authenticate from `/mcp`.", 2},
      {"forgets at once", 200, true, true, prefix + "HTTP status 404: Session not found", 2},
      {"never answers", ForgetfulEndpoint::kNeverAnswers, false, true,
       prefix + "the server ended the session and a new one could not begin: initialize timed out after 1s", 2, 1},
      {"no sessions", 200, false, false, prefix + "HTTP status 404: gone", 1},
  };
  for (const auto& k : cases) {
    ForgetfulEndpoint fake(k.refuse_renewal, k.forget_at_once, k.sessions);
    auto cfg = http(fake.url());
    cfg.startup_timeout_sec = k.startup_secs;
    auto c = connect_to(std::move(cfg));
    ASSERT_TRUE(c) << k.name << ": " << c.error().message();
    fake.forget();
    auto r = run(send_tool_call(std::chrono::seconds(10), c->client, "echo", json::Value(json::Object{}), {}));
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error().message(), k.error) << k.name;
    EXPECT_EQ(fake.count("initialize"), k.initializes) << k.name;
    if (k.refuse_renewal != 200) {
      fake.refuse_renewal(200);
      auto next = run(send_tool_call(std::chrono::seconds(10), c->client, "echo", json::Value(json::Object{}), {}));
      ASSERT_TRUE(next) << k.name << ": " << next.error().message();
      EXPECT_EQ(*next, said("in s-2")) << k.name;
    }
    c->client->shutdown();
  }
}

TEST(HeaderListTest, Cases) {
  auto ok = header_list({{"X-A", "1"}, {"x-a", "2"}, {"Tab", "a\tb\xc3\xa9"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0], (std::pair<std::string, std::string>{"tab", "a\tb\xc3\xa9"}));
  EXPECT_EQ((*ok)[1], (std::pair<std::string, std::string>{"x-a", "2"}));
  // Refusals name the header between double quotes, escaped.
  EXPECT_EQ(header_list({{"A", std::string("x\0y", 3)}}).error(), "invalid value for header \"A\"");
  EXPECT_EQ(header_list({{"A", "x\x7f"}}).error(), "invalid value for header \"A\"");
  EXPECT_EQ(header_list({{"A:B", "x"}}).error(), "invalid header name \"A:B\": invalid HTTP header name");
  EXPECT_EQ(header_list({{"", "x"}}).error(), "invalid header name \"\": invalid HTTP header name");
  EXPECT_EQ(header_list({{"A\x1b[2J\nB", "x"}}).error(),
            "invalid header name \"A\\u{1b}[2J\\nB\": invalid HTTP header name");
  // Only the first bad entry in name order is reported.
  EXPECT_EQ(header_list({{"B c", "x"}, {"a", "\n"}}).error(), "invalid header name \"B c\": invalid HTTP header name");
}

}  // namespace
}  // namespace dovek_mcp::client
