/*
 * Drives credential fills through api::handle_request, against a fake browser runtime, a fake
 * model gateway and a transcript on disk. A test sends a request with fill, which blocks until the
 * reply is in, and then collects the turn's notifications with turn_until_end. It can then compare
 * the reply, the notifications, the calls the browser recorded and the requests the gateway
 * received. The turn runs on the runtime's threads, so a test that looks at the browser before the
 * turn has ended must take its mutex. fill_outcome is also tested alone, with a table of rows.
 */
#include "dovek-app-server/live/browser_action.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "async/task.h"
#include "config/config.h"
#include "dovek-app-server/api/app_server.h"
#include "dovek-app-server/api/app_testing.h"
#include "dovek-app-server/api/dispatch.h"
#include "dovek-app-server/api/identity_testing.h"
#include "dovek-app-server/client_testing.h"
#include "dovek-app-server/hub.h"
#include "dovek-app-server/live/session.h"
#include "dovek-app-server/subscribe_testing.h"
#include "dovek-core/session/budget/capacity.h"
#include "dovek-core/session/chat_session.h"
#include "session-store/writer.h"
#include "testing/fake_gateway.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_app_server::live {

namespace {

namespace v1 = dovek_protocol::v1;
using dovek_app_server::api::AppServer;
using dovek_app_server::api::identity::test_support::FakeCredentials;
using dovek_app_server::live::Identity;
using dovek_app_server::live::LiveSession;
using dovek_app_server::live::browser_action::ComputerUse;
using dovek_app_server::live::browser_action::LoginRequest;
using dovek_app_server::server_testing::TestClient;
using dovek_testing::FakeGateway;
using dovek_testing::GatewayReply;

constexpr const char* kTurn = "22222222-0000-4000-8000-000000000001";
constexpr const char* kCredential = "33333333-0000-4000-8000-000000000001";

// The browser's runtime: one captured login request, and a scripted answer to the fill call.
class FakeComputerUse final : public ComputerUse {
 public:
  std::optional<LoginRequest> login_request() const override {
    std::lock_guard lock(mu);
    return captured;
  }
  dovek_async::Async<std::expected<std::string, std::string>> call(std::string tool,
                                                                   std::string arguments) const override {
    {
      std::lock_guard lock(mu);
      // Recorded before any wait on hold, so a test can see that the call has arrived while its
      // answer is still held back.
      calls.emplace_back(std::move(tool), std::move(arguments));
    }
    if (hold) {
      auto op = hold->cancelled();
      co_await std::move(op);
    }
    co_return answer;
  }
  dovek_async::Async<void> stopped() const override {
    // No test here cancels ended, so the runtime's stop never decides the race in these tests.
    auto op = ended.cancelled();
    co_await std::move(op);
  }

  mutable std::mutex mu;
  // call-7 is also the default source in fill, so a plain fill() matches this capture.
  std::optional<LoginRequest> captured =
      LoginRequest{.source_call_id = "call-7", .origin = "https://bank.example", .document = "doc-1"};
  std::expected<std::string, std::string> answer = R"({"status":"filled","filledFields":2})";
  mutable std::vector<std::pair<std::string, std::string>> calls;
  dovek_execution_contracts::cancel::CancelToken ended;
  std::optional<dovek_execution_contracts::cancel::CancelToken> hold;  // the call answers once cancelled
};

class BrowserFillTest : public dovek_testing::TempHomeTest {
 public:
  // Initializes the connection first, then builds a chat, wraps it in session t1, subscribes the
  // client and installs the session. t1 is also the default thread in fill.
  void SetUp() override {
    app = dovek_app_server::api::app_testing::local_app(state_root(), credentials, client.outbound(), rt);
    v1::Request init;
    init.id = 1;
    init.set_initialize_request();
    ASSERT_FALSE(handle(std::move(init)).error());
    auto chat = dovek_core::session::ChatSession::create(dovek_config::Config::default_config(), "jwt").value();
    chat.provider_base_url = gateway.base_url();
    chat.model_context_windows[dovek_core::session::capacity::capacity_key(chat)] = 200'000;
    chat.writer =
        dovek_session_store::writer::SessionWriter::create_for_model_target(
            dovek_config::paths::Paths::from_root(state_root()).value(), chat.provider_name, chat.model, state_root())
            .value();
    // Read now, because the writer moves into the session together with the chat just below.
    transcript = chat.writer->path();
    live = std::make_shared<const LiveSession>(
        std::move(chat), Identity{.thread_id = "t1", .session_id = "s1", .account_id = "acct", .cwd = state_root()},
        /*side=*/false, /*unattended=*/false, /*used_ids=*/std::set<std::string>{},
        dovek_app_server::backend::SessionLoop::next_of(&rt));
    ASSERT_TRUE(dovek_app_server::server_testing::subscribe_on_loop(rt.executor(), *live, app->subscriber_id(),
                                                                    client.outbound(), app->watcher()));
    app->install_session(live);
    // With the browser in place, the notifications queued so far are thrown away, so that the
    // first one a test collects belongs to its fill.
    live->set_computer_use(browser);
    (void)client.take();
  }
  // Waits for the session to shut down while the runtime, client and gateway still exist, as
  // members are destroyed only after TearDown.
  void TearDown() override { dovek_async::spawn(rt.executor(), live->shut_down()).wait(); }

  v1::Response handle(v1::Request request) {
    return dovek_async::spawn(rt.executor(), dovek_app_server::api::handle_request(app, std::move(request))).wait();
  }
  // The defaults make a request that is accepted, so a test changes just the argument it is about.
  v1::Response fill(std::string id = kTurn, std::string source = "call-7", std::string credential = kCredential,
                    int64_t revision = 7, std::string thread = "t1") {
    v1::Request r;
    r.id = 9;
    r.set_browser_credential_fill_request() = v1::BrowserCredentialFillRequest{.thread_id = std::move(thread),
                                                                               .id = std::move(id),
                                                                               .source_call_id = std::move(source),
                                                                               .credential_id = std::move(credential),
                                                                               .revision = revision};
    return handle(std::move(r));
  }
  // The turn's notifications up to and including its end.
  std::vector<v1::Notification> turn_until_end() {
    // Gathers over many polls, because each take removes what it returns. Frames that follow the
    // end in the same batch are dropped.
    std::vector<v1::Notification> out;
    const bool ended = dovek_testing::wait_until(
        [&] {
          for (auto& f : client.take()) {
            if (const auto* n = f.notification()) {
              out.push_back(*n);
              if (n->turn_completed() || n->turn_failed()) return true;
            }
          }
          return false;
        },
        std::chrono::seconds(60));
    // EXPECT, not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(ended) << "the turn never ended";
    return out;
  }
  static std::optional<v1::BrowserCredentialFill> fill_event(const std::vector<v1::Notification>& ns) {
    for (const auto& n : ns) {
      if (const auto* e = n.turn_event_notification(); e && e->event && e->event->browser_credential_fill())
        return *e->event->browser_credential_fill();
    }
    return std::nullopt;
  }

  // Declared first and so destroyed last, after the client and other members that use its threads.
  dovek_async::Runtime rt{2, 2};
  TestClient client{rt.executor()};
  FakeGateway gateway;
  std::shared_ptr<FakeCredentials> credentials = [] {
    auto c = std::make_shared<FakeCredentials>();
    c->account = "acct";
    return c;
  }();
  std::shared_ptr<FakeComputerUse> browser = std::make_shared<FakeComputerUse>();
  std::shared_ptr<AppServer> app;
  std::shared_ptr<const LiveSession> live;
  std::filesystem::path transcript;
};

// The transcript's lines of one kind.
std::vector<std::string> lines_of(const std::filesystem::path& transcript, const std::string& kind) {
  std::vector<std::string> out;
  std::ifstream in(transcript);
  for (std::string line; std::getline(in, line);) {
    // A plain text match, so it relies on the writer putting no space after the colon: "kind":"x"
    // is found, "kind": "x" is not.
    if (line.find("\"kind\":\"" + kind + "\"") != std::string::npos) out.push_back(line);
  }
  return out;
}

// The runtime gets only the login's id with the page and revision; the confirmed fill is shown
// to the clients and the model goes on with the logged-in page.
TEST_F(BrowserFillTest, ConfirmedFillContinuesTheConversation) {
  // Scripted before the fill starts, since the engine turn asks the model as soon as the fill is
  // confirmed. The first chunk carries the text, the second the stop.
  gateway.push_chat(GatewayReply::sse(
      {R"({"choices":[{"delta":{"content":"Logged in."}}]})", R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"}));
  auto begun = fill();
  ASSERT_TRUE(begun.turn_start_response()) << begun.error()->message;
  // The client chooses the turn id: the request's id comes back unchanged.
  EXPECT_EQ(begun.turn_start_response()->turn_id, kTurn);
  auto turn = turn_until_end();
  ASSERT_FALSE(turn.empty());
  ASSERT_TRUE(turn.front().turn_started());
  const auto* cause = turn.front().turn_started()->browser_credential_fill();
  ASSERT_TRUE(cause);
  EXPECT_EQ(cause->source_call_id, "call-7");
  EXPECT_EQ(cause->origin, "https://bank.example");
  auto event = fill_event(turn);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->status, v1::CredentialFillStatus::Filled);
  EXPECT_EQ(event->filled_fields, 2);
  // Read without the mutex, because the turn has ended and the call with it.
  ASSERT_EQ(browser->calls.size(), 1u);
  EXPECT_EQ(browser->calls[0].first, "fill_saved_login");
  EXPECT_EQ(browser->calls[0].second,
            R"({"document":"doc-1","credentialId":")" + std::string(kCredential) + R"(","revision":"7"})");
  ASSERT_TRUE(turn.back().turn_completed());
  // The pending record, then the receipt; the login's id is in neither.
  auto records = lines_of(transcript, "browser_credential_fill");
  // One append comes from run_fill before the call and one from persist_receipt after it.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0].find("\"pending\""), std::string::npos) << records[0];
  EXPECT_NE(records[1].find("\"filled\""), std::string::npos) << records[1];
  EXPECT_NE(records[1].find("\"filled_fields\":2"), std::string::npos) << records[1];
  EXPECT_EQ(records[1].find(kCredential), std::string::npos);
  auto asked = gateway.requests_to("/v1/chat/completions");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].body.find("[Browser action completed]"), std::string::npos);
  EXPECT_EQ(asked[0].body.find(kCredential), std::string::npos);
}

// Anything but a confirmation of one or two fields is a failed fill, and the model is not asked.
TEST_F(BrowserFillTest, UnconfirmedFillFails) {
  // In order: 3 and 0 are out of range, "2" is a string and not a number, typed is another status,
  // and the last is an error from the call.
  const std::expected<std::string, std::string> answers[] = {
      R"({"status":"filled","filledFields":3})", R"({"status":"filled","filledFields":0})",
      R"({"status":"filled","filledFields":"2"})", R"({"status":"typed","filledFields":1})",
      std::unexpected(std::string("the page went away"))};
  int n = 0;
  for (const auto& answer : answers) {
    browser->answer = answer;
    // 36 characters of UUID and the terminator. Each round needs a new id because a used one is
    // refused; the first ends in 000000000100, the last in 000000000104.
    char id[37];
    std::snprintf(id, sizeof id, "22222222-0000-4000-8000-0000000001%02d", n++);
    ASSERT_TRUE(fill(id).turn_start_response()) << id;
    auto event = fill_event(turn_until_end());
    ASSERT_TRUE(event) << id;
    EXPECT_EQ(event->status, v1::CredentialFillStatus::Failed) << id;
    EXPECT_EQ(event->filled_fields, 0) << id;
  }
  EXPECT_TRUE(gateway.requests_to("/v1/chat/completions").empty());
}

// A login the page confirms filled stays filled in the record even when the user stopped the
// work meanwhile (no turn follows it then); only a fill that did not happen is cancelled.
TEST(BrowserFillOutcome, AConfirmedFillIsFilledWhateverTheCancellation) {
  using dovek_session_store::format::CredentialFillStatus;
  using Result = std::optional<std::expected<std::string, std::string>>;
  const std::string confirmed = R"({"status":"filled","filledFields":1})";
  struct Row {
    // An absent result stands for a race that ended before the call answered, which is different
    // from a call that answered with an error.
    Result result;
    bool cancelled;
    CredentialFillStatus status;
    uint32_t fields;
  } rows[] = {
      {confirmed, false, CredentialFillStatus::Filled, 1},
      {confirmed, true, CredentialFillStatus::Filled, 1},
      {std::string(R"({"status":"filled","filledFields":3})"), true, CredentialFillStatus::Cancelled, 0},
      {std::unexpected(std::string("the page went away")), false, CredentialFillStatus::Failed, 0},
      {std::nullopt, true, CredentialFillStatus::Cancelled, 0},
      {std::nullopt, false, CredentialFillStatus::Failed, 0},
  };
  for (const auto& row : rows) {
    const auto [status, fields] = browser_action::fill_outcome(row.result, row.cancelled);
    EXPECT_EQ(status, row.status) << row.cancelled;
    EXPECT_EQ(fields, row.fields) << row.cancelled;
  }
}

// The user's stop ends the fill as cancelled, with no turn after it; a second fill meanwhile
// is told to wait.
TEST_F(BrowserFillTest, StoppedFillIsCancelled) {
  // Set before the fill starts, so that the call cannot answer before the stop arrives.
  browser->hold.emplace();
  ASSERT_TRUE(fill().turn_start_response());
  // Waits for the call itself: a stop sent earlier could end the turn before the race had begun,
  // and would test something else.
  ASSERT_TRUE(dovek_testing::wait_until(
      [&] {
        std::lock_guard lock(browser->mu);
        return !browser->calls.empty();
      },
      std::chrono::seconds(60)));
  // A fresh id, so the refusal can only come from the running turn and not from a reused id.
  auto second = fill("22222222-0000-4000-8000-000000000002");
  ASSERT_TRUE(second.error());
  EXPECT_EQ(second.error()->code, v1::ErrorCode::Conflict);
  EXPECT_EQ(second.error()->message, "Wait for the current turn before filling a login");
  v1::Request stop;
  stop.id = 11;
  stop.set_turn_interrupt_request().thread_id = "t1";
  auto stopped = handle(std::move(stop));
  ASSERT_TRUE(stopped.accepted());
  EXPECT_TRUE(stopped.accepted()->accepted);
  auto turn = turn_until_end();
  auto event = fill_event(turn);
  ASSERT_TRUE(event);
  // The held call left no result, so the cancelled token alone decides the status.
  EXPECT_EQ(event->status, v1::CredentialFillStatus::Cancelled);
  // A stopped fill ends as completed with the cancelled flag set, not as turn_failed.
  ASSERT_TRUE(turn.back().turn_completed());
  EXPECT_TRUE(turn.back().turn_completed()->cancelled);
  EXPECT_TRUE(gateway.requests_to("/v1/chat/completions").empty());
  // Released only now, so the browser's answer had no part in the outcomes checked above.
  browser->hold->cancel();
}

TEST_F(BrowserFillTest, Refusals) {
  struct Row {
    const char* name;
    // Gets the fixture itself, so a row can change the session's state as well as the request's
    // arguments.
    std::function<v1::Response(BrowserFillTest&)> send;
    v1::ErrorCode code;
    const char* text;
  };
  using enum v1::ErrorCode;
  const Row rows[] = {
      {"another thread", [](BrowserFillTest& t) { return t.fill(kTurn, "call-7", kCredential, 7, "t2"); },
       InvalidParams, "unknown thread_id"},
      {"upper-case credential",
       [](BrowserFillTest& t) { return t.fill(kTurn, "call-7", "33333333-0000-4000-8000-00000000000A"); },
       InvalidParams, "input id must be a canonical UUID"},
      {"revision 0", [](BrowserFillTest& t) { return t.fill(kTurn, "call-7", kCredential, 0); }, InvalidParams,
       "Invalid saved record revision"},
      {"another tool call", [](BrowserFillTest& t) { return t.fill(kTurn, "call-8"); }, Conflict,
       "The private login request expired"},
      {"no computer use",
       [](BrowserFillTest& t) {
         // Restored before returning, because the fills after the table need the browser again.
         t.live->set_computer_use(nullptr);
         auto r = t.fill();
         t.live->set_computer_use(t.browser);
         return r;
       },
       Conflict, "The private login request expired"},
  };
  for (const Row& row : rows) {
    auto reply = row.send(*this);
    ASSERT_TRUE(reply.error()) << row.name;
    EXPECT_EQ(reply.error()->code, row.code) << row.name;
    EXPECT_EQ(reply.error()->message, row.text) << row.name;
  }
  // Nothing was claimed or called: the id still starts the fill, and only once.
  browser->answer = std::unexpected(std::string("no"));
  // The refused rows used this same id, so its acceptance shows that a refusal does not spend it.
  // The error answer makes the fill fail, so no model reply has to be scripted.
  ASSERT_TRUE(fill().turn_start_response());
  (void)turn_until_end();
  // The earlier turn is over, so this refusal comes from the used id and not from a running turn;
  // a failed fill spends its id too.
  auto reused = fill();
  ASSERT_TRUE(reused.error());
  EXPECT_EQ(reused.error()->message, "input id has already been used in this session");
  // One call for the one accepted fill: the refusals never reached the browser.
  EXPECT_EQ(browser->calls.size(), 1u);
}

}  // namespace

}  // namespace dovek_app_server::live
