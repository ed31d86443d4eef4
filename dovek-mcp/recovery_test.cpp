// A remote OAuth server that refuses a call: one recovery with a forced fresh token, and a
// connection that is refused again after its recovery latches.

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-auth/storage.h"
#include "dovek-auth/token.h"
#include "dovek-mcp/discovery.h"
#include "dovek-mcp/oauth.h"
#include "formats/json_value.h"
#include "testing/http_server.h"
#include "testing/temp_home.h"

namespace dovek_mcp::manager {
namespace {

namespace json = dovek_formats::json;
using dovek_testing::HttpRequest;
using dovek_testing::HttpResponse;

// Wraps a result in a JSON-RPC answer; `id` must be the request's own, as the client matches
// answers by it.
std::string reply(const json::Value& id, json::Value result) {
  return json::Value(json::Object{{"jsonrpc", json::Value("2.0")}, {"id", id}, {"result", std::move(result)}}).dump();
}

// Plays both sides: an issuer that hands out numbered tokens and an MCP server that accepts
// exactly one of them. start() runs discovery against the two and call() makes one tool call
// through the resulting manager.
class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The number in the token tells which refresh made it: the first gives "fresh-1", the second
    // "fresh-2".
    issuer_.on("POST", "/oauth2/token", [this](const HttpRequest&) {
      ++refreshes_;
      return HttpResponse::text(200,
                                R"({"access_token":"fresh-)" + std::to_string(refreshes_) + R"(","expires_in":3600})",
                                "application/json");
    });
    mcp_.on("POST", "/mcp", [this](const HttpRequest& r) {
      auto msg = json::parse(r.body);
      const auto* id = msg->find("id");
      // A message without an id is a notification, which gets no JSON-RPC answer, only a 202.
      if (!id) return HttpResponse::text(202, "");
      std::string method = msg->find("method")->as_string();
      // With the flag set, even "initialize" is refused, so the connection itself fails. Without
      // it the handshake and the tool list pass with any token and only the tool call below is
      // checked.
      if (refuse_connect_ && r.header("authorization").value_or("") != "Bearer " + accepted_)
        return HttpResponse::text(401, "");
      if (method == "initialize")
        return HttpResponse::text(
            200,
            reply(*id,
                  json::Value(json::Object{{"protocolVersion", json::Value("2025-11-25")},
                                           {"capabilities", json::Value(json::Object{})},
                                           {"serverInfo", json::Value(json::Object{{"name", json::Value("fake")},
                                                                                   {"version", json::Value("1")}})}})),
            "application/json");
      if (method == "tools/list")
        return HttpResponse::text(
            200,
            reply(*id, json::Value(json::Object{{"tools", json::Value(json::Array{json::Value(
                                                              json::Object{{"name", json::Value("whoami")}})})}})),
            "application/json");
      std::string auth = r.header("authorization").value_or("");
      // Counted before the token is checked, so refused calls are included; the latch test relies
      // on that.
      ++calls_;
      if (auth != "Bearer " + accepted_) return HttpResponse::text(401, "");
      // The tool's text is the received Authorization header, which lets a test see the token a
      // call went out with.
      json::Object text{{"type", json::Value("text")}, {"text", json::Value(auth)}};
      return HttpResponse::text(
          200, reply(*id, json::Value(json::Object{{"content", json::Value(json::Array{json::Value(text)})}})),
          "application/json");
    });
    // The stored login has an hour left, so discovery does not renew it and the first connection
    // goes out with "old", a token this server never accepts for a call.
    dovek_auth::token::StoredToken t;
    t.access_token = "old";
    t.refresh_token = "r";
    t.expires_at = {dovek_auth::token::now().secs_since_epoch + 3600, 0};
    t.issuer = issuer_.base_url();
    t.audience = "aud";
    // The name must be the one start() gives the server, since the login is looked up by it.
    ASSERT_TRUE(oauth::storage_for(state_.path(), "remote")->save(t));
  }
  // May be called again in one test: the second manager starts from the storage and counters the
  // first one left.
  std::shared_ptr<McpManager> start() {
    dovek_config::mcp::ResolvedMcpServers resolved;
    dovek_config::mcp::ResolvedMcpServerConfig cfg;
    cfg.transport.value = dovek_config::mcp::ResolvedMcpTransport::StreamableHttp{
        mcp_.base_url() + "/mcp", {}, {}, dovek_config::mcp::ResolvedMcpOAuth{"aud", "client", {"s"}}};
    resolved.servers.emplace("remote", cfg);
    StartContext ctx{state_.path() / "logs", state_.path(), dovek_env::Environment({}, {}),
                     std::make_shared<const dovek_async::Executor>(rt_.blocking_executor())};
    return std::make_shared<McpManager>(
        dovek_async::spawn(rt_.executor(), discover_servers(resolved, state_.path(), issuer_.base_url(), ctx)).wait());
  }
  // Gives the tool's text or the error message, so one comparison covers both outcomes.
  std::string call(const McpManager& m) {
    auto r = dovek_async::spawn(rt_.executor(), m.call_tool("remote", "whoami", json::Value(), {})).wait();
    return r ? r->find("content")->as_array()[0].find("text")->as_string() : r.error().message();
  }

  dovek_testing::HttpServer issuer_, mcp_;
  // The token without its "Bearer " prefix; "fresh-1" means that exactly one refresh leads to
  // success.
  std::string accepted_ = "fresh-1";
  int refreshes_ = 0, calls_ = 0;
  bool refuse_connect_ = false;  // the token is checked from the first request on
  dovek_async::Runtime rt_{2};
  dovek_testing::TempDir state_;
};

// The handshake passes with "old", the first call gets a 401, one refresh gives "fresh-1" and the
// repeated call succeeds. The second call reuses that token, so the count stays at 1.
TEST_F(RecoveryTest, RefusedProvenConnectionRecoversOnce) {
  auto m = start();
  EXPECT_EQ(call(*m), "Bearer fresh-1");
  EXPECT_EQ(refreshes_, 1);
  EXPECT_EQ(call(*m), "Bearer fresh-1");
  EXPECT_EQ(refreshes_, 1);
}

TEST_F(RecoveryTest, RefusedAgainAfterRecoveryLatches) {
  // No issued token has this value, so the call is refused with "old" and again with "fresh-1".
  accepted_ = "never";
  auto m = start();
  const std::string required =
      "MCP server 'remote' requires authentication. Run `velmora mcp login remote` or authenticate from `/mcp`.";
  EXPECT_EQ(call(*m), required);
  EXPECT_EQ(refreshes_, 1);
  // Taken after the first failure, so the comparison below shows requests made by the second call
  // alone.
  int calls = calls_;
  EXPECT_EQ(call(*m), required);
  // Latched: the server is not contacted again.
  EXPECT_EQ(calls_, calls);
}

// A connection refused for its token is made once more with a fresh one; a second refusal stays.
TEST_F(RecoveryTest, ARefusedConnectionRetriesOnceWithANewToken) {
  refuse_connect_ = true;
  auto m = start();
  // Checked before any tool call: this refresh belongs to the connection attempt inside start().
  EXPECT_EQ(refreshes_, 1);
  EXPECT_EQ(call(*m), "Bearer fresh-1");

  accepted_ = "never";
  auto refused = start();
  // One more than before: the new manager also renews once and then gives up instead of looping.
  EXPECT_EQ(refreshes_, 2);
  EXPECT_TRUE(std::holds_alternative<ServerState::NeedsAuth>(refused->servers.at("remote").value) ||
              std::holds_alternative<ServerState::Failed>(refused->servers.at("remote").value));
}

}  // namespace
}  // namespace dovek_mcp::manager
