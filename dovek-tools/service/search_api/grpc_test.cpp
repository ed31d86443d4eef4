#include "dovek-tools/service/search_api/grpc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <unistd.h>

#include "async/awaitable.h"
#include "dovek-tools/spawn_testing.h"
#include "testing/grpc_server.h"

namespace dovek_tools::search_api {
namespace {

using dovek_execution_contracts::cancel::CancelToken;
using dovek_testing::GrpcReply;
using dovek_testing::GrpcServer;
using mirel_core::tool::CallResult;

// Hands out one token, or fails; with `wait_for_cancel` it waits until the call is cancelled.
struct FakeCredentials final : SearchCredentialProvider {
  std::expected<std::string, SearchCredentialError> answer = std::string("tok-1");
  bool wait_for_cancel = false;
  mutable std::atomic<int> asked{0};
  [[nodiscard]] dovek_async::Async<std::expected<std::string, SearchCredentialError>> primary_token(
      CancelToken cancel) const override {
    ++asked;
    if (wait_for_cancel) {
      auto wait = cancel.cancelled();
      co_await std::move(wait);
      co_return std::unexpected(SearchCredentialError{SearchCredentialError::Cancelled{}});
    }
    co_return answer;
  }
};

constexpr std::string_view kTimeArgs = R"({"time":[{"utc_offset":"+01:00"}]})";

// The encoded RunWebResponse.
std::string response(std::string_view output, bool is_error) {
  std::string out;
  if (!output.empty()) {
    out += '\x0a';
    size_t n = output.size();
    do {
      out += static_cast<char>((n & 0x7f) | (n > 0x7f ? 0x80 : 0));
      n >>= 7;
    } while (n);
    out += output;
  }
  if (is_error) out += std::string("\x10\x01", 2);
  return out;
}

std::string call(const std::string& endpoint, std::string args = std::string(kTimeArgs),
                 std::shared_ptr<FakeCredentials> credentials = std::make_shared<FakeCredentials>()) {
  WebRunTool tool("session-9", SearchBackend::ready(endpoint, credentials), CancelToken());
  auto r = spawn_testing::run(tool.call(std::move(args)));
  return r ? *r : r.error().to_string();
}

TEST(SearchGrpc, SendsOneUnaryRunWebCallAndReturnsTheEvidence) {
  GrpcServer server;
  server.on(std::string(grpc::kRunWebPath), [](const auto&) { return GrpcReply::ok(response("1. \"a\"", false)); });
  EXPECT_EQ(call(server.base_url() + "//", R"({"time":[{"utc_offset":"+01:00"}],"response_length":"long"})"),
            R"({"is_error":false,"output":"1. \"a\""})");
  EXPECT_EQ(call(server.base_url()), R"({"is_error":false,"output":"1. \"a\""})");
  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 2u);
  const auto& c = calls[0];
  EXPECT_EQ(c.path, "/velmora.search.v1.SearchService/RunWeb");
  EXPECT_EQ(c.header(":method"), "POST");
  EXPECT_EQ(c.header("content-type"), "application/grpc");
  EXPECT_EQ(c.header("te"), "trailers");
  EXPECT_EQ(c.header("grpc-timeout"), "45S");
  EXPECT_EQ(c.header("authorization"), "Bearer tok-1");
  EXPECT_EQ(c.body.substr(0, 5), std::string("\0\0\0\0\x1c", 5));  // uncompressed, 28 bytes
  // session_id, commands {response_length 3, time [{utc_offset}]}, budget 8000
  EXPECT_EQ(c.message(), std::string("\x0a\x09session-9\x12\x0c\x38\x03\x62\x08\x0a\x06+01:00\x18\xc0\x3e", 28));
}

TEST(SearchGrpc, EncodesEveryCommandFieldByField) {
  WebCommands commands;
  commands.search_query = {{"q", 7, std::vector<std::string>{"a.b"}}};
  commands.literature_search_query = {{"l", std::nullopt}};
  commands.open = {{"r", 0}};         // a given 0 is written
  commands.click = {{"c", 0}};        // an id of 0 is not
  commands.finance = {{"T", 3, ""}};  // a given empty market is written
  commands.shopping_query = {{"s", 25.0, std::nullopt, "US"}};
  commands.response_length = 1;
  SearchRequest request{"", commands, 8000};
  std::string expected = std::string("\x12", 1) + '\x3a' +  // commands
                         std::string(
                             "\x0a\x0a\x0a\x01q\x10\x07\x1a\x03"
                             "a.b",
                             12) +                                      // 1 search_query
                         std::string("\x1a\x03\x0a\x01l", 5) +          // 3 literature
                         std::string("\x22\x05\x0a\x01r\x10\x00", 7) +  // 4 open
                         std::string(
                             "\x2a\x03\x0a\x01"
                             "c",
                             5) +                                               // 5 click
                         std::string("\x38\x01", 2) +                           // 7 response_length
                         std::string("\x42\x07\x0a\x01T\x10\x03\x1a\x00", 9) +  // 8 finance
                         std::string("\x52\x10\x0a\x01s\x11\x00\x00\x00\x00\x00\x00\x39\x40", 14) +  // 10 shopping
                         std::string("\x22\x02US", 4) +
                         std::string("\x18\xc0\x3e", 3);  // budget
  EXPECT_EQ(grpc::encode_run_web_request(request), expected);
}

TEST(SearchGrpc, MapsEveryKindOfFailedReply) {
  std::string big(grpc::kMaxOutputBytes, 'x');
  GrpcReply cut;  // a proxy that ends the stream before the trailers
  cut.body = dovek_testing::grpc_frame(response("x", false));
  GrpcReply oversized;
  oversized.body = std::string("\0\0\x20\x00\x01", 5) + std::string(64, 'x');
  oversized.trailers = dovek_testing::GrpcHeaders{{"grpc-status", "0"}};
  GrpcReply gateway;
  gateway.status = "503";
  gateway.headers = {{"content-type", "text/plain"}};
  gateway.body = "down";
  GrpcReply no_message;
  no_message.trailers = dovek_testing::GrpcHeaders{{"grpc-status", "0"}};
  GrpcReply not_utf8 = GrpcReply::ok(response("\xff", false));
  struct Case {
    GrpcReply reply;
    std::string shown;
  } cases[] = {
      {GrpcReply::status_only(12, "unknown method"),
       "ToolCallError: Search API unavailable: the configured server does not support web_run; update Search API "
       "before using this client"},
      {GrpcReply::status_only(3, "bad domain"),
       "ToolCallError: Invalid web_run arguments: Search API rejected the request; check query/domain formats and "
       "documented limits"},
      {GrpcReply::status_only(7, "no"), "ToolCallError: Search API RPC failed (PermissionDenied)"},
      {cut,
       "ToolCallError: Search API response is missing gRPC completion status; check the endpoint HTTP/2 proxy "
       "configuration"},
      {oversized, "ToolCallError: Search API RPC failed (OutOfRange)"},
      {gateway, "ToolCallError: Search API RPC failed (Unavailable)"},
      {no_message, "ToolCallError: Search API RPC failed (Internal)"},
      {not_utf8, "ToolCallError: Search API RPC failed (Internal)"},
      {GrpcReply::ok(response("", false)), "ToolCallError: Search API returned invalid or oversized evidence"},
      {GrpcReply::ok(response(big + "x", false)), "ToolCallError: Search API returned invalid or oversized evidence"},
      {GrpcReply::ok(response(big, true)), R"({"is_error":true,"output":")" + big + "\"}"},
  };
  for (const auto& c : cases) {
    GrpcServer server;
    server.on(std::string(grpc::kRunWebPath), [&](const auto&) { return c.reply; });
    EXPECT_EQ(call(server.base_url()).substr(0, 200), c.shown.substr(0, 200)) << c.shown;
  }
}

TEST(SearchGrpc, RefusesBadTokensAndEndpointsBeforeSending) {
  GrpcServer server;
  server.on(std::string(grpc::kRunWebPath), [](const auto&) { return GrpcReply::ok(response("ok", false)); });
  auto with_token = [](std::string token) {
    auto c = std::make_shared<FakeCredentials>();
    c->answer = std::move(token);
    return c;
  };
  EXPECT_EQ(call(server.base_url(), std::string(kTimeArgs), with_token("a\nb")),
            "ToolCallError: Search API endpoint is invalid");
  EXPECT_EQ(call(server.base_url(), std::string(kTimeArgs), with_token("a\tb")), R"({"is_error":false,"output":"ok"})");
  EXPECT_EQ(call("not a url"), "ToolCallError: Search API endpoint is invalid");
  auto refused = std::make_shared<FakeCredentials>();
  refused->answer = std::unexpected(SearchCredentialError{SearchCredentialError::Unavailable{"sign in again"}});
  EXPECT_EQ(call(server.base_url(), std::string(kTimeArgs), refused), "ToolCallError: sign in again");
  refused->answer = std::unexpected(SearchCredentialError{SearchCredentialError::Cancelled{}});
  EXPECT_EQ(call(server.base_url(), std::string(kTimeArgs), refused), "ToolCallError: (cancelled by user)");
  EXPECT_EQ(server.calls().size(), 1u);
}

// The token goes out only under TLS, over a local socket or in plain HTTP to a loopback address.
// Any other endpoint is refused before the credential is asked for, and nothing is sent: not
// even to "localhost", which reaches the fake when resolved.
TEST(SearchGrpc, SendsTheTokenOnlyWhereNobodyOnTheWayCanReadIt) {
  auto socket = std::filesystem::temp_directory_path() / ("velmora-search-" + std::to_string(::getpid()) + "-e.sock");
  GrpcServer v4, v6(GrpcServer::Loopback::V6), local(socket.string());
  for (auto* server : {&v4, &v6, &local})
    server->on(std::string(grpc::kRunWebPath), [](const auto&) { return GrpcReply::ok(response("hit", false)); });
  const std::string port = std::to_string(v4.port());
  const std::string reached = R"({"is_error":false,"output":"hit"})";
  const std::string refused = "ToolCallError: Search API endpoint is invalid";
  struct Case {
    std::string endpoint;
    std::string shown;
    const GrpcServer* server;  // the fake that the call reaches, if any
  } cases[] = {
      {v4.base_url(), reached, &v4},
      {"http://127.0.0.2:" + port + "/", "ToolCallError: Search API RPC failed (Unavailable)", nullptr},
      {v6.base_url(), reached, &v6},
      {"unix://" + socket.string(), reached, &local},
      {"unix:" + socket.string(), reached, &local},
      // TLS to a peer that speaks none: accepted, and the handshake fails.
      {"https://127.0.0.1:" + port, "ToolCallError: Search API RPC failed (Unavailable)", nullptr},
      {"http://localhost:" + port, refused, nullptr},
      {"http://search.example:" + port, refused, nullptr},
      {"http://[::2]:" + port, refused, nullptr},
      {"grpc://127.0.0.1:" + port, refused, nullptr},
      {"ftp://127.0.0.1:" + port, refused, nullptr},
  };
  for (const auto& c : cases) {
    size_t before[] = {v4.calls().size(), v6.calls().size(), local.calls().size()};
    auto credentials = std::make_shared<FakeCredentials>();
    EXPECT_EQ(call(c.endpoint, std::string(kTimeArgs), credentials), c.shown) << c.endpoint;
    EXPECT_EQ(credentials->asked.load(), c.shown == refused ? 0 : 1) << c.endpoint;
    size_t after[] = {v4.calls().size(), v6.calls().size(), local.calls().size()};
    const GrpcServer* servers[] = {&v4, &v6, &local};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(after[i] - before[i], servers[i] == c.server ? 1u : 0u) << c.endpoint;
  }
  std::filesystem::remove(socket);
}

TEST(SearchGrpc, ReachesAUnixSocketInBothSpellings) {
  auto path = std::filesystem::temp_directory_path() / ("velmora-search-" + std::to_string(::getpid()) + ".sock");
  GrpcServer server(path.string());
  server.on(std::string(grpc::kRunWebPath), [](const auto&) { return GrpcReply::ok(response("u", false)); });
  WebRunTool tool("s", SearchBackend::ready("unix://" + path.string(), std::make_shared<FakeCredentials>()), {});
  for (int i = 0; i < 2; ++i) {
    auto r = spawn_testing::run(tool.call(std::string(kTimeArgs)));
    EXPECT_EQ(r ? *r : r.error().to_string(), R"({"is_error":false,"output":"u"})");
  }
  EXPECT_EQ(call("unix:" + path.string()), R"({"is_error":false,"output":"u"})");
  std::filesystem::remove(path);
}

TEST(SearchGrpc, CancellationEndsTheCallWhileItWaits) {
  GrpcServer server;
  server.on(std::string(grpc::kRunWebPath), [](const auto&) {
    GrpcReply slow = GrpcReply::ok(response("late", false));
    slow.delay = std::chrono::seconds(30);
    return slow;
  });
  auto waiting = std::make_shared<FakeCredentials>();
  waiting->wait_for_cancel = true;
  for (auto credentials : {std::make_shared<FakeCredentials>(), waiting}) {
    dovek_async::Runtime rt;
    CancelToken cancel;
    WebRunTool tool("s", SearchBackend::ready(server.base_url(), credentials), cancel);
    auto started = std::chrono::steady_clock::now();
    auto task = spawn_testing::spawn(rt, tool.call(std::string(kTimeArgs)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel.cancel();
    auto r = task.wait();
    EXPECT_EQ(r ? *r : r.error().to_string(), "ToolCallError: (cancelled by user)");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  }
}

// Runtimes that end while their calls' exchanges run, some just before a reply and some just
// after: each end abandons what is in flight and returns promptly, and no thread of a call
// touches the call once its runtime has gone. Six calls at a time over twenty rounds.
TEST(SearchGrpc, ARuntimeEndingMidExchangeLeavesNothingBehind) {
  constexpr int kCalls = 6, kRounds = 20;
  GrpcServer server;
  std::atomic<int> answered{0};
  server.on(std::string(grpc::kRunWebPath), [&](const auto&) {
    GrpcReply reply = GrpcReply::ok(response("r", false));
    reply.delay = std::chrono::milliseconds(answered++ % 3 == 0 ? 0 : 15);
    return reply;
  });
  auto backend = SearchBackend::ready(server.base_url(), std::make_shared<FakeCredentials>());
  for (int round = 0; round < kRounds; ++round) {
    auto started = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<WebRunTool>> tools;  // outlive their calls
    {
      dovek_async::Runtime rt(2, 1);
      std::vector<spawn_testing::Spawned<CallResult>> calls;
      for (int i = 0; i < kCalls; ++i) {
        tools.push_back(std::make_unique<WebRunTool>("s", backend, CancelToken()));
        calls.push_back(spawn_testing::spawn(rt, tools.back()->call(std::string(kTimeArgs))));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(round % 10 * 2));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << "round " << round;
  }
  // The backend still serves after all of that.
  WebRunTool tool("s", backend, CancelToken());
  auto r = spawn_testing::run(tool.call(std::string(kTimeArgs)));
  EXPECT_EQ(r ? *r : r.error().to_string(), R"({"is_error":false,"output":"r"})");
}

}  // namespace
}  // namespace dovek_tools::search_api
