/*
 * Plays whole turns against a fake gateway and a provider whose answers are set up beforehand,
 * then checks what each side saw: the bearer tokens sent, the credentials asked for, and the token
 * and history left in the session. The fixture owns the session, sink, options and cancel token,
 * and the inputs of every turn refer to them, so a second run within one test goes on with the
 * same session. Gateway replies are taken in the order they were pushed and must be there before
 * the turn starts, because `run` blocks until it ends. The last test repeats turns with telemetry
 * installed and compares the reported outcomes.
 */
#include "dovek-runtime/account_turn.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "async/runtime.h"
#include "async/task.h"
#include "config/config.h"
#include "dovek-auth/oauth.h"
#include "dovek-auth/refresh.h"
#include "dovek-auth/storage.h"
#include "dovek-core/error.h"
#include "dovek-core/session/budget/capacity.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-core/session/engine_options.h"
#include "dovek-core/session/turns/turn_events.h"
#include "dovek-runtime/credentials.h"
#include "dovek-runtime/runtime_testing.h"
#include "dovek-telemetry/export.h"
#include "dovek-telemetry/instruments.h"
#include "dovek-telemetry/turn_outcomes_testing.h"
#include "execution-contracts/dispatch.h"
#include "testing/fake_gateway.h"
#include "testing/fake_plugin_service.h"
#include "testing/signed_in.h"
#include "testing/temp_home.h"

namespace dovek_runtime::turn {
namespace {

using dovek_core::session::ChatSession;
using dovek_execution_contracts::cancel::CancelToken;
using dovek_testing::FakeGateway;
using dovek_testing::GatewayReply;
using test_support::EchoTools;
using test_support::NullSink;
using test_support::ScriptedCredentials;

// Issuer and subject joined by a newline. The refresher test builds the same shape from its own
// issuer's address.
constexpr std::string_view kAccount = "https://issuer.test\nuser-1";

// One streamed chunk of answer text. `t` is pasted into the JSON unescaped, so it must hold no
// quotes or backslashes.
std::string text(std::string_view t) { return R"({"choices":[{"delta":{"content":")" + std::string(t) + R"("}}]})"; }
const std::string kStop = R"({"choices":[{"delta":{},"finish_reason":"stop"}]})";
GatewayReply answer(std::string_view t) { return GatewayReply::sse({text(t), kStop}); }
GatewayReply expired() { return GatewayReply::error(401, R"({"error":{"message":"expired"}})"); }
// Ends with `tool_calls` instead of `stop`, so the turn runs the tool and comes back to the
// gateway: such a turn needs at least one more reply pushed after this one.
GatewayReply tool_round() {
  return GatewayReply::sse(
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"look","arguments":"{}"}}]}}]})",
       R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"});
}

class RuntimeTurnTest : public dovek_testing::TempHomeTest {
 protected:
  dovek_async::Runtime runtime{2, 1};
  FakeGateway gateway;
  NullSink sink;
  CancelToken cancel;
  dovek_core::session::engine::EngineOptions options;
  // With nothing pushed it hands out "tok-1", then "tok-2", for this account, and records the
  // rejected token that came with each request.
  std::shared_ptr<ScriptedCredentials> creds = std::make_shared<ScriptedCredentials>(std::string(kAccount));
  // The account's plugin service, with nothing installed; its empty set is found before each test,
  // so that the turns take it from the cache and ask nobody for a credential on its behalf.
  dovek_testing::FakePluginService plugin_service;
  // The initializer reads the addresses of `gateway` and `plugin_service`, and members are built
  // in declaration order, so both must stay declared above this one.
  ChatSession session = make_session();

  RuntimeTurnTest() {
    // EXPECT rather than ASSERT: the ASSERT macros return from the function, which a constructor
    // does not allow.
    EXPECT_TRUE(
        dovek_runtime::test_support::cache_installed_plugins(runtime, plugin_service.url(), std::string(kAccount)));
    options.runtime = &runtime;
    // Neither hook sleeps, so a refused or failed request costs the tests no waiting time.
    options.open_sleep = [](std::chrono::milliseconds) {};
    options.retry_wait = [](std::chrono::milliseconds) { return false; };
  }

  ChatSession make_session() {
    // "token-0" is a token the scripted provider does not give out by itself, so a test can tell
    // from `session.jwt` whether the turn stored a new one.
    auto s = ChatSession::create(dovek_config::Config::default_config(), "token-0").value();
    s.provider_base_url = gateway.base_url();
    s.managed_agents_url = plugin_service.url();
    // The key is derived from the session itself, so it is taken after the addresses are set.
    s.model_context_windows[dovek_core::session::capacity::capacity_key(s)] = 200'000;
    return s;
  }

  TurnInputs inputs(std::shared_ptr<const credentials::CredentialProvider> provider) {
    TurnInputs in;
    // The context gets plain pointers into the fixture, which outlives the turn because the tests
    // wait for the task's result before they return.
    in.context.session = &session;
    in.context.input = dovek_core::session::UserInput::text_only("hi");
    in.context.sink = &sink;
    // This copy still follows the fixture's `cancel`, which lets a test cancel a turn that is
    // already under way.
    in.context.cancel = cancel;
    in.credentials = std::move(provider);
    in.account = std::string(kAccount);
    in.context.dispatch = std::make_shared<EchoTools>();
    in.context.options = &options;
    return in;
  }

  [[nodiscard]] std::expected<TurnEnd, Error> run(std::shared_ptr<const credentials::CredentialProvider> provider) {
    return test_support::start_turn(runtime, inputs(std::move(provider))).get();
  }
  [[nodiscard]] std::expected<TurnEnd, Error> run() { return run(creds); }

  std::vector<std::string> bearers() {
    std::vector<std::string> out;
    // In order of arrival. A request without the header adds an empty string, so it shows up as a
    // mismatch instead of shortening the list.
    for (const auto& r : gateway.requests_to("/v1/chat/completions"))
      out.push_back(r.header("Authorization").value_or(""));
    return out;
  }
  // How often the user's words appear in the last request: once unless the input went in twice.
  size_t user_messages() {
    // Needs at least one chat request to have arrived, since `back()` on an empty list is
    // undefined.
    auto body = gateway.requests_to("/v1/chat/completions").back().body;
    size_t n = 0;
    // The quotes belong to the pattern, so a word that merely contains "hi" is not counted.
    for (size_t at = body.find("\"hi\""); at != std::string::npos; at = body.find("\"hi\"", at + 1)) ++n;
    return n;
  }
};

TEST_F(RuntimeTurnTest, TokenFromTheProviderIsUsedAndTheExtraContextStays) {
  session.system_supplement = "house notes";
  gateway.push_chat(answer("Hello"));
  auto r = run();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, TurnEnd::Ran);
  EXPECT_EQ(session.jwt, "tok-1");
  EXPECT_EQ(bearers(), std::vector<std::string>{"Bearer tok-1"});
  // The first request names no rejected token, which leaves the provider free to answer from its
  // cache.
  EXPECT_EQ(creds->requests(), std::vector<std::optional<std::string>>{std::nullopt});
  EXPECT_EQ(session.system_supplement, "house notes");
  EXPECT_NE(gateway.requests_to("/v1/chat/completions")[0].body.find("house notes"), std::string::npos);
}

TEST_F(RuntimeTurnTest, ExemptProviderNeverAsksForACredential) {
  session.ollama = true;
  gateway.push_chat(answer("Hello"));
  ASSERT_TRUE(run());
  // A refusal asks such a provider for nothing: no refresh, no second run.
  gateway.push_chat(expired());
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Dovek);
  EXPECT_TRUE(creds->requests().empty());
  // One request for each of the two runs. A repeat after the refusal would make it three.
  EXPECT_EQ(gateway.requests_to("/v1/chat/completions").size(), 2u);
}

TEST_F(RuntimeTurnTest, CancelWhileTheCredentialIsPendingEndsWithoutAnOutcome) {
  creds->hang = true;
  auto task = test_support::start_turn(runtime, inputs(creds));
  // Without this wait the cancellation could land before the turn asks for its credential, and the
  // race under test would not take place.
  creds->wait_for_requests(1);
  cancel.cancel();
  auto r = task.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, TurnEnd::Cancelled);
  // The old token and an empty history show that the cancelled turn left no trace in the session.
  EXPECT_EQ(session.jwt, "token-0");
  EXPECT_TRUE(gateway.requests_to("/v1/chat/completions").empty());
  EXPECT_TRUE(session.history.empty());
}

TEST_F(RuntimeTurnTest, ExpiredTokenIsRefreshedOnceWithTheRejectedToken) {
  gateway.push_chat(expired());
  gateway.push_chat(answer("Hello"));
  auto r = run();
  ASSERT_TRUE(r) << r.error().to_string();
  // The second request carries the token the gateway has just refused, so the provider cannot hand
  // out "tok-1" again.
  EXPECT_EQ(creds->requests(), (std::vector<std::optional<std::string>>{std::nullopt, "tok-1"}));
  EXPECT_EQ(bearers(), (std::vector<std::string>{"Bearer tok-1", "Bearer tok-2"}));
  EXPECT_EQ(session.jwt, "tok-2");
  EXPECT_EQ(user_messages(), 1u);
  // The user's message and the answer: the refused run added no second copy.
  EXPECT_EQ(session.history.size(), 2u);
}

TEST_F(RuntimeTurnTest, SecondExpiryEndsTheTurn) {
  gateway.push_chat(expired());
  gateway.push_chat(expired());
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Dovek);
  EXPECT_EQ(r.error().to_string(), "token expired \u2014 run `velmora login`");
  // One request for the first token and one for the refresh. The second refusal asks for no third.
  EXPECT_EQ(creds->requests().size(), 2u);
  EXPECT_EQ(gateway.requests_to("/v1/chat/completions").size(), 2u);
}

TEST_F(RuntimeTurnTest, CredentialOfAnotherAccountIsRefused) {
  session.set_jwt("token-0");
  // Same issuer, other subject. The mismatch is found before the token reaches the session or the
  // gateway.
  creds->push("tok-1", "https://issuer.test\nuser-2");
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Auth);
  EXPECT_EQ(r.error().to_string(), "stored login changed accounts; start a new session");
  EXPECT_EQ(r.error().person_sentence(), "Authentication expired. Run velmora login.");
  EXPECT_EQ(session.jwt, "token-0");
  EXPECT_TRUE(gateway.requests_to("/v1/chat/completions").empty());
}

TEST_F(RuntimeTurnTest, NoProviderMeansNotSignedIn) {
  // A missing provider comes back as an authentication error of the turn, and the gateway is not
  // contacted.
  auto r = run(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Auth);
  EXPECT_EQ(r.error().person_sentence(), "Authentication expired. Run velmora login.");
  EXPECT_TRUE(gateway.requests_to("/v1/chat/completions").empty());
}

TEST_F(RuntimeTurnTest, ProviderFailureEndsTheTurnBeforeTheModel) {
  // A credential with a blank account cannot be made: the provider's own error comes back.
  creds->push("tok", " ");
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "stored login has no stable account identity; sign in again");
  EXPECT_TRUE(gateway.requests_to("/v1/chat/completions").empty());
}

// A real refresher against a loopback issuer: the token expires after the turn's first tool
// round; the turn signs in again once and goes on from where it stood.
TEST_F(RuntimeTurnTest, TokenExpiringMidTurnIsRefreshedAndTheTurnGoesOn) {
  dovek_testing::HttpServer issuer;
  issuer.on("POST", "/oauth2/token", [](const dovek_testing::HttpRequest&) {
    return dovek_testing::HttpResponse::text(
        200, R"({"access_token":"access-1","refresh_token":"refresh-1","expires_in":3600,"token_type":"bearer"})",
        "application/json");
  });
  auto storage = std::make_shared<dovek_auth::storage::file::FileStorage>(dovek_testing::auth_file(state_root()));
  dovek_auth::token::StoredToken login;
  login.access_token = "access-0";
  login.refresh_token = "refresh-0";
  // Valid for another hour by its own expiry, so "access-0" is used as stored and it is the
  // gateway's refusal that brings about the refresh.
  login.expires_at = {dovek_auth::token::now().secs_since_epoch + 3600, 0};
  login.issuer = issuer.base_url();
  login.audience = "agent-api";
  login.subject = "user-1";
  ASSERT_TRUE(storage->save(login));
  auto refresher = test_support::create_refresher(
      runtime, dovek_auth::oauth::OAuthConfig::for_main_account(issuer.base_url(), "agent-api"), storage);
  ASSERT_TRUE(refresher);
  auto provider = std::make_shared<credentials::RefresherProvider>(
      std::make_shared<const dovek_auth::refresh::AuthRefresher>(std::move(*refresher)));

  // The first run uses up the tool round, and its follow-up request is refused. The last reply
  // answers the run that resumes with "access-1".
  gateway.push_chat(tool_round());
  gateway.push_chat(expired());
  gateway.push_chat(answer("done"));
  TurnInputs in = inputs(provider);
  // The issuer's address is known once its server runs, so the account is built here. It has to
  // match the stored login's issuer and subject, or the credential would be refused as another
  // account's.
  in.account = issuer.base_url() + "\nuser-1";
  auto r = test_support::start_turn(runtime, std::move(in)).get();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(bearers(), (std::vector<std::string>{"Bearer access-0", "Bearer access-0", "Bearer access-1"}));
  size_t refreshes = 0;
  for (const auto& req : issuer.requests()) refreshes += req.path == "/oauth2/token";
  EXPECT_EQ(refreshes, 1u);
  // user, assistant tool call, tool result, final answer: the input went in once.
  EXPECT_EQ(user_messages(), 1u);
  EXPECT_EQ(session.history.size(), 4u);
}

using dovek_telemetry::exporting::TurnOutcomes;

class TelemetryTurnTest : public RuntimeTurnTest {
 protected:
  // Three turns with telemetry on: their completion records' outcomes, in order.
  bool outcomes_are_reported() {
    namespace t = dovek_telemetry;
    auto exporter = std::make_shared<TurnOutcomes>();
    auto pipelines = std::make_shared<t::Pipelines>(exporter);
    t::set_telemetry(std::make_shared<t::turn::Instruments>(t::turn::Instruments{pipelines}));
    gateway.push_chat(answer("Hello"));
    bool ok = run().has_value();
    gateway.push_chat(GatewayReply::error(400, "{}"));
    ok = ok && !run();
    // Comes last because all turns of the fixture share this token.
    cancel.cancel();
    // True when the run returned a value and that value is `Cancelled`; an error compares unequal.
    ok = ok && run() == TurnEnd::Cancelled;
    // Pushes out records still held in the pipelines, so the exporter has all three before its
    // list is read.
    pipelines->force_flush();
    std::lock_guard lock(exporter->mu);
    return ok && exporter->outcomes == std::vector<std::string>{"success", "failed", "cancelled"};
  }
};

// In a process of its own, with telemetry on: each turn reports its outcome once, cancelled
// whenever cancellation was asked for.
TEST_F(TelemetryTurnTest, OutcomeOfEachTurn) {
  // The fixture's runtime may already have threads, and a plain fork would copy just the calling
  // one. This style starts the test binary afresh for the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(dovek_testing::exit_child(outcomes_are_reported() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace dovek_runtime::turn
