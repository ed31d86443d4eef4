/*
 * Drives suggestion requests and cancels through the server's request handler, against a fake
 * gateway and fake credentials. The fixture opens an initialized connection viewing one live
 * session; a test then arms a completed turn, queues gateway replies and checks both the answer
 * and how many requests reached the gateway. Requests that must overlap are spawned and waited for
 * later, with a held session or a held credential keeping them in flight. The fixture's session,
 * gateway and client are shared by the further connections a test opens.
 */
#include "dovek-app-server/api/suggestions.h"

#include <gtest/gtest.h>

#include <thread>

#include "async/runtime.h"
#include "async/task.h"
#include "config/config.h"
#include "dovek-app-server/api/app_server.h"
#include "dovek-app-server/api/dispatch.h"
#include "dovek-app-server/api/identity_testing.h"
#include "dovek-app-server/client_testing.h"
#include "dovek-app-server/hub.h"
#include "dovek-app-server/live/loop_hold_testing.h"
#include "dovek-app-server/live/session.h"
#include "dovek-app-server/subscribe_testing.h"
#include "dovek-core/session/chat_session.h"
#include "execution-contracts/cancel.h"
#include "testing/fake_gateway.h"

namespace dovek_app_server::api {

namespace {

namespace v1 = dovek_protocol::v1;
using dovek_app_server::api::AppServer;
using dovek_app_server::api::identity::test_support::FakeCredentials;
using dovek_app_server::live::Identity;
using dovek_app_server::live::LiveSession;
using dovek_app_server::server_testing::TestClient;
using dovek_testing::FakeGateway;
using dovek_testing::GatewayReply;

// Streams `json` as the model's text: one event with the content, then one that ends the reply.
// Only quotes are escaped, so {"suggestion":"Go"} is embedded as {\"suggestion\":\"Go\"}; a
// backslash or a line break in `json` would break the event around it.
GatewayReply suggestion_reply(const std::string& json) {
  std::string escaped;
  for (char c : json) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
  return GatewayReply::sse({R"({"choices":[{"delta":{"content":")" + escaped + R"("}}]})",
                            R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"});
}

// A provider whose credential comes only once the test lets it go, as a refresh that hangs on
// the network; it notes whether its wait was given up.
class HeldCredentials final : public dovek_runtime::credentials::CredentialProvider {
 public:
  [[nodiscard]] dovek_async::Async<std::expected<dovek_runtime::credentials::AccessCredential, dovek_runtime::Error>>
  credential(std::optional<std::string>) const override {
    // Counted before the wait, so a test that sees a count above zero knows the request has
    // reached the credential.
    ++asked;
    struct Abandoned {
      const HeldCredentials* self;
      bool done = false;
      // Runs also when the suspended coroutine is destroyed; `done` is still false then, which
      // tells a dropped wait from a finished one.
      ~Abandoned() {
        if (!done) self->abandoned = true;
      }
    } watch{this};
    // The token serves as a gate: cancelling `release` lets the credential through.
    auto waiting = release.cancelled();
    co_await std::move(waiting);
    watch.done = true;
    co_return dovek_runtime::credentials::AccessCredential{.token = "tok", .account = "acct", .expires_at = {}};
  }
  [[nodiscard]] dovek_async::Async<std::expected<void, dovek_runtime::Error>> drain() const override {
    co_return std::expected<void, dovek_runtime::Error>{};
  }
  std::optional<std::string> signed_in_account() const override { return "acct"; }

  dovek_execution_contracts::cancel::CancelToken release;
  // Mutable because the provider's methods are const, atomic because the test polls them while the
  // request runs on the runtime.
  mutable std::atomic<int> asked = 0;
  mutable std::atomic<bool> abandoned = false;
};

// One interactive connection, `app`, viewing the session `live` of thread "t1", whose model calls
// go to `gateway`.
class SuggestionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = connection(/*host_kind=*/2);
    v1::Request init;
    init.id = 1;
    init.set_initialize_request();
    ASSERT_FALSE(handle(app, std::move(init)).error());
    auto chat = dovek_core::session::ChatSession::create(dovek_config::Config::default_config(), "jwt").value();
    // Set before the chat moves into the session, so that its model requests reach the fake
    // gateway.
    chat.provider_base_url = gateway.base_url();
    // The thread id has to equal the one `suggest` sends: for another thread the handler answers
    // without a suggestion and the tests would pass or fail for the wrong reason.
    live = std::make_shared<const LiveSession>(
        std::move(chat), Identity{.thread_id = "t1", .session_id = "s1", .account_id = "acct", .cwd = "/tmp"},
        /*side=*/false, /*unattended=*/false, /*used_ids=*/std::set<std::string>{},
        dovek_app_server::backend::SessionLoop::next_of(&rt));
    ASSERT_TRUE(dovek_app_server::server_testing::subscribe_on_loop(rt.executor(), *live, app->subscriber_id(),
                                                                    client.outbound(), app->watcher()));
    // The handler looks up the installed session, so without this step no request would find one
    // to generate with.
    app->install_session(live);
  }

  // A new connection with its own newest suggestion id, not yet initialized. Host kind 2 passes
  // the handler's interactive check and 0 does not; without a `provider` the fixture's credentials
  // are used.
  std::shared_ptr<AppServer> connection(
      uint8_t host_kind, std::shared_ptr<const dovek_runtime::credentials::CredentialProvider> provider = nullptr) {
    if (!provider) provider = credentials;
    return AppServer::from_origin({.paths = dovek_config::paths::Paths::from_root("/nonexistent/state").value(),
                                   .config = std::make_shared<const dovek_config::Config>(),
                                   .credentials = std::move(provider),
                                   .outbound = client.outbound(),
                                   .origin = {.name = dovek_app_server::server::ServerName::from("Test server"),
                                              .hub = dovek_app_server::hub::SessionHub::exclusive(),
                                              .memory = nullptr,
                                              .remote = false,
                                              .host_kind = host_kind},
                                   .installation = {.installation_id = "install-1", .created_at = {}},
                                   .blocking = rt.blocking_executor()});
  }
  v1::Response handle(const std::shared_ptr<AppServer>& a, v1::Request request) {
    return spawn_handle(a, std::move(request)).wait();
  }
  // Starts the request without waiting, so that a test can act while it is in flight.
  dovek_async::TaskHandle<v1::Response> spawn_handle(const std::shared_ptr<AppServer>& a, v1::Request request) {
    return dovek_async::spawn(rt.executor(), dovek_app_server::api::handle_request(a, std::move(request)));
  }
  static v1::Request suggest(int64_t id, std::string turn = "turn-1") {
    v1::Request r;
    // The envelope's id is kept apart from the suggestion's: suggestion 5 travels as request 105,
    // which shows which of the two an answer carries.
    r.id = static_cast<uint64_t>(100 + id);
    r.set_prompt_suggestion_request() = v1::PromptSuggestionRequest{
        .thread_id = "t1", .session_id = "s1", .turn_id = std::move(turn), .request_id = id};
    return r;
  }
  static v1::Request cancel(int64_t id) {
    v1::Request r;
    // The envelope's id only; the suggestion to stop is named by `request_id` below.
    r.id = 7;
    r.set_prompt_suggestion_cancel_request().request_id = id;
    return r;
  }
  // Spins until `app` has admitted `id` or a higher one. It watches the fixture's connection, not
  // others, and does not end if the request is refused.
  void wait_admitted(uint64_t id) {
    while (app->suggestions().latest() < id) std::this_thread::yield();
  }

  // Declared first, so it is built before the client that takes its executor and destroyed after
  // the members below.
  dovek_async::Runtime rt{2, 2};
  TestClient client{rt.executor()};
  FakeGateway gateway;
  // The account matches the one in the session's identity.
  std::shared_ptr<FakeCredentials> credentials = [] {
    auto c = std::make_shared<FakeCredentials>();
    c->account = "acct";
    return c;
  }();
  std::shared_ptr<AppServer> app;
  std::shared_ptr<const LiveSession> live;
};

// A newer id stops the older request, which answers without a suggestion even while it still
// waits for the busy session; the newer one gets the suggestion; after 6, both 4 and 6 are stale.
TEST_F(SuggestionTest, NewerIdCancelsTheOlderAndOldIdsAreStale) {
  live->suggestion().arm("turn-1");
  gateway.push_chat(suggestion_reply(R"({"suggestion":"Run the tests"})"));
  // Keeps the session busy, so the older request cannot finish before the newer one arrives.
  auto busy = dovek_app_server::live::hold_testing::hold_now(rt.executor(), live->turns().work_hold());
  auto five = spawn_handle(app, suggest(5));
  // Spawned requests may run in either order; if 6 were admitted first, 5 would be refused as
  // stale instead of stopped.
  wait_admitted(5);
  auto six = spawn_handle(app, suggest(6));
  // Waited for while the session is still held, so the answer can only come from the cancellation.
  auto answered_five = five.wait();
  ASSERT_TRUE(answered_five.prompt_suggestion_response());
  EXPECT_EQ(answered_five.id, 105u);
  EXPECT_EQ(answered_five.prompt_suggestion_response()->request_id, 5);
  EXPECT_FALSE(answered_five.prompt_suggestion_response()->suggestion);
  busy.release();
  auto answered_six = six.wait();
  ASSERT_TRUE(answered_six.prompt_suggestion_response());
  EXPECT_EQ(answered_six.prompt_suggestion_response()->suggestion, "Run the tests");
  EXPECT_EQ(answered_six.prompt_suggestion_response()->turn_id, "turn-1");
  EXPECT_EQ(answered_six.prompt_suggestion_response()->session_id, "s1");
  // An id has to be above the newest: 4 is below 6 and 6 is equal to it, although request 6 has
  // already been answered.
  for (int64_t id : {4, 6}) {
    auto stale = handle(app, suggest(id));
    ASSERT_TRUE(stale.error()) << id;
    EXPECT_EQ(stale.error()->code, v1::ErrorCode::Conflict);
    EXPECT_EQ(stale.error()->message, "Suggestion already cancelled or requested");
  }
  // The turn served its one suggestion.
  auto again = handle(app, suggest(7));
  ASSERT_TRUE(again.prompt_suggestion_response());
  EXPECT_FALSE(again.prompt_suggestion_response()->suggestion);
  // One request in all, that of 6: neither the stopped 5 nor the later 7 reached the gateway.
  EXPECT_EQ(gateway.requests_to("/v1/chat/completions").size(), 1u);
}

// A cancel before its request makes that id stale; the next id runs. A cancel of a lower id
// changes nothing.
TEST_F(SuggestionTest, CancelAheadOfTheRequest) {
  // Nothing is running, yet the cancel raises the newest id to 7, so the request for 7 that
  // follows is not above it.
  EXPECT_TRUE(handle(app, cancel(7)).accepted());
  auto seven = handle(app, suggest(7));
  ASSERT_TRUE(seven.error());
  EXPECT_EQ(seven.error()->message, "Suggestion already cancelled or requested");
  // 3 is below 7: the cancel is accepted but the newest id stays 7, and 8 can start.
  EXPECT_TRUE(handle(app, cancel(3)).accepted());
  auto eight = handle(app, suggest(8));
  ASSERT_TRUE(eight.prompt_suggestion_response());
  EXPECT_FALSE(eight.prompt_suggestion_response()->suggestion);  // no completed turn yet
}

// Settings that change withdraw the chance, and a request for an older turn than the one
// completed gets none.
TEST_F(SuggestionTest, WithdrawnOrOtherTurnGetsNoSuggestion) {
  live->suggestion().arm("turn-1");
  // The armed turn is "turn-1", so "turn-0" does not match; the request is still admitted and
  // answered without an error.
  auto older = handle(app, suggest(1, "turn-0"));
  ASSERT_TRUE(older.prompt_suggestion_response());
  EXPECT_FALSE(older.prompt_suggestion_response()->suggestion);
  auto changed = live->settings();
  changed.model = "another-model";
  live->publish_settings(std::move(changed));
  // Asks for the armed turn itself, so a differing turn id cannot explain the missing suggestion.
  auto withdrawn = handle(app, suggest(2));
  ASSERT_TRUE(withdrawn.prompt_suggestion_response());
  EXPECT_FALSE(withdrawn.prompt_suggestion_response()->suggestion);
  EXPECT_TRUE(gateway.requests_to("/v1/chat/completions").empty());
}

// A rejected token is asked for once more and the request sent a second time; its outcome is
// final.
TEST_F(SuggestionTest, ExpiredTokenIsRetriedExactlyOnce) {
  const auto expired = [] { return GatewayReply::error(401, R"({"error":{"message":"expired"}})"); };
  live->suggestion().arm("turn-1");
  gateway.push_chat(expired());
  gateway.push_chat(suggestion_reply(R"({"suggestion":"Open the PR"})"));
  // Only the difference is checked below, so asks made during the setup do not count.
  const int asked_before = credentials->asked;
  auto retried = handle(app, suggest(1));
  ASSERT_TRUE(retried.prompt_suggestion_response());
  EXPECT_EQ(retried.prompt_suggestion_response()->suggestion, "Open the PR");
  EXPECT_EQ(gateway.requests_to("/v1/chat/completions").size(), 2u);
  // One ask for the rejected token and one for the retry, matching the two gateway requests.
  EXPECT_EQ(credentials->asked - asked_before, 2);

  live->suggestion().arm("turn-2");
  gateway.push_chat(expired());
  gateway.push_chat(expired());
  // Queued as a trap: a third attempt would take this reply and return its suggestion.
  gateway.push_chat(suggestion_reply(R"({"suggestion":"never asked for"})"));
  auto failed = handle(app, suggest(2, "turn-2"));
  ASSERT_TRUE(failed.prompt_suggestion_response());
  EXPECT_FALSE(failed.prompt_suggestion_response()->suggestion);
  // The total covers both halves: two requests for "turn-1" and two for "turn-2".
  EXPECT_EQ(gateway.requests_to("/v1/chat/completions").size(), 4u);
}

// A credential that does not come does not hold the answer up: a cancel of the request, and a
// turn that withdraws the completed turn's chance, each give the answer at once without a
// suggestion, and the wait for the credential is given up.
TEST_F(SuggestionTest, AWaitForTheCredentialEndsWithTheRequestOrTheWithdrawnTurn) {
  struct Case {
    const char* name;
    bool cancel_request;  // else a settings change withdraws the completed turn's chance
  };
  int64_t id = 0;
  for (const Case c : {Case{"cancelled", true}, Case{"withdrawn", false}}) {
    auto held = std::make_shared<HeldCredentials>();
    // Each round has a connection of its own, since the held provider is given at creation; the
    // live session is shared.
    auto waiting = connection(/*host_kind=*/2, held);
    v1::Request init;
    init.id = 1;
    init.set_initialize_request();
    ASSERT_FALSE(handle(waiting, std::move(init)).error()) << c.name;
    ASSERT_TRUE(dovek_app_server::server_testing::subscribe_on_loop(rt.executor(), *live, waiting->subscriber_id(),
                                                                    client.outbound(), waiting->watcher()));
    waiting->install_session(live);
    // Armed anew, so the second round does not depend on what the first left of the turn's chance.
    live->suggestion().arm("turn-1");
    auto asked = spawn_handle(waiting, suggest(++id));
    while (held->asked.load() == 0) std::this_thread::yield();
    if (c.cancel_request) {
      EXPECT_TRUE(handle(waiting, cancel(id)).accepted()) << c.name;
    } else {
      auto changed = live->settings();
      // The id makes the name new in its round, so the published settings really differ from those
      // before.
      changed.model = "another-model-" + std::to_string(id);
      live->publish_settings(std::move(changed));
    }
    auto answered = asked.wait();
    ASSERT_TRUE(answered.prompt_suggestion_response()) << c.name;
    EXPECT_FALSE(answered.prompt_suggestion_response()->suggestion) << c.name;
    // Read after the answer: the wait has to be dropped by then, while the credential is still
    // held back.
    EXPECT_TRUE(held->abandoned.load()) << c.name;
    // Ends a wait that was not given up, should the check above have failed.
    held->release.cancel();
  }
  EXPECT_TRUE(gateway.requests_to("/v1/chat/completions").empty());
}

// A refused request must leave no trace: the newest id stays 0, so id 5 was never admitted.
TEST_F(SuggestionTest, NonInteractiveClientIsRefusedBeforeAnyChange) {
  auto plain = connection(/*host_kind=*/0);
  v1::Request init;
  init.id = 1;
  init.set_initialize_request();
  ASSERT_FALSE(handle(plain, std::move(init)).error());
  auto refused = handle(plain, suggest(5));
  ASSERT_TRUE(refused.error());
  EXPECT_EQ(refused.error()->code, v1::ErrorCode::Forbidden);
  EXPECT_EQ(refused.error()->message, "Suggestions require an interactive client");
  EXPECT_EQ(plain->suggestions().latest(), 0u);
}

}  // namespace

}  // namespace dovek_app_server::api
