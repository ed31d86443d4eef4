#include "dovek-tools/service/search_api/grpc.h"

#include <gtest/gtest.h>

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

// Hands out one token, or fails; with `wait_for_cancel` it waits until the call is cancelled.
struct FakeCredentials final : SearchCredentialProvider {
  std::expected<std::string, SearchCredentialError> answer = std::string("tok-1");
  bool wait_for_cancel = false;
  [[nodiscard]] dovek_async::Async<std::expected<std::string, SearchCredentialError>> primary_token(
      CancelToken cancel) const override {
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

}  // namespace
}  // namespace dovek_tools::search_api
