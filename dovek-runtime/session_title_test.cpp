#include "dovek-runtime/session_title.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "async/runtime.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-runtime/credentials.h"
#include "dovek-runtime/runtime_testing.h"
#include "log/log.h"
#include "session-store/overlay.h"
#include "testing/fake_gateway.h"
#include "testing/temp_home.h"

namespace dovek_runtime::session_title {
namespace {

using dovek_core::session::ChatSession;
using dovek_core::session::UserInput;
using dovek_testing::FakeGateway;
using dovek_testing::GatewayReply;
using test_support::ScriptedCredentials;
using namespace std::chrono_literals;

constexpr std::string_view kAccount = "https://issuer.test\nuser-1";

GatewayReply answer(std::string_view content) {
  return GatewayReply::sse({R"({"choices":[{"delta":{"content":")" + std::string(content) + R"("}}]})",
                            R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"});
}
GatewayReply title_answer() { return answer(R"({\"title\":\"Fix the parser\"})"); }
GatewayReply expired() { return GatewayReply::error(401, R"({"error":{"message":"expired"}})"); }

class SessionTitleTest : public dovek_testing::TempHomeTest {
 protected:
  dovek_async::Runtime runtime{2, 2};
  FakeGateway gateway;
  std::shared_ptr<ScriptedCredentials> creds = std::make_shared<ScriptedCredentials>(std::string(kAccount));
  dovek_config::Config config = dovek_config::Config::default_config();
  ChatSession session = saved_session();
  std::shared_ptr<SessionTitle> title = std::make_shared<SessionTitle>();
  dovek_log::Capture log;

  ChatSession saved_session() {
    auto s = ChatSession::create(config, "token-0").value();
    s.provider_base_url = gateway.base_url();
    auto paths = dovek_config::paths::Paths::from_root(state_root()).value();
    s.writer =
        dovek_session_store::writer::SessionWriter::create_for_model_target(paths, s.provider_name, s.model, home())
            .value();
    EXPECT_TRUE(s.writer->materialize());
    return s;
  }

  std::optional<PendingTitle> prepare(std::string text = "please fix the parser") {
    return SessionTitle::prepare(title, session, UserInput::text_only(std::move(text)), creds, std::string(kAccount));
  }
  void start_and_wait(std::optional<PendingTitle> pending) {
    ASSERT_TRUE(pending);
    test_support::start_title_and_wait(runtime, std::move(*pending), *title);
  }
  dovek_session_store::overlay::SessionOverlay overlay() {
    return dovek_session_store::overlay::read_overlay(session.writer->path()).value();
  }
  void write_overlay(const dovek_session_store::overlay::SessionOverlay& o) {
    ASSERT_TRUE(dovek_session_store::overlay::write_overlay(session.writer->path(), o));
  }
  std::vector<std::vector<std::pair<std::string, std::string>>> title_events() {
    std::vector<std::vector<std::pair<std::string, std::string>>> out;
    for (const auto& e : log.events())
      if (e.target == "dovek_runtime::session_title") {
        auto fields = e.fields;
        fields.insert(fields.begin(), {"message", e.message});
        out.push_back(fields);
      }
    return out;
  }
  size_t model_requests() { return gateway.requests_to("/v1/chat/completions").size(); }
  std::string label() { return session.writer->path().stem().string(); }
};

TEST_F(SessionTitleTest, OnlyTheFirstPlainMessageOfASavedSessionPreparesATitle) {
  EXPECT_FALSE(prepare(" \n\t"));
  UserInput goal = UserInput::text_only("keep going");
  goal.origin.value = dovek_core::session::input::InputOrigin::GoalContinuation{};
  EXPECT_FALSE(SessionTitle::prepare(title, session, goal, creds, std::string(kAccount)));
  ChatSession ephemeral = ChatSession::create(config, "t").value();
  EXPECT_FALSE(SessionTitle::prepare(title, ephemeral, UserInput::text_only("hi"), creds, std::string(kAccount)));
  auto pending = prepare();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->transcript_path, session.writer->path());
  session.history.push_back(mirel_core::completion::message::Message::user_text("earlier"));
  EXPECT_FALSE(prepare());
}

TEST_F(SessionTitleTest, GeneratedTitleIsStoredOnce) {
  gateway.push_chat(title_answer());
  auto first = prepare();
  auto second = prepare();
  start_and_wait(std::move(first));
  start_and_wait(std::move(second));
  EXPECT_EQ(overlay().title, "Fix the parser");
  EXPECT_TRUE(overlay().title_attempted);
  ASSERT_EQ(model_requests(), 1u);
  EXPECT_EQ(gateway.requests_to("/v1/chat/completions")[0].header("Authorization"), "Bearer tok-1");
  EXPECT_TRUE(title_events().empty());
}

TEST_F(SessionTitleTest, TitledTriedOrArchivedSessionsAreLeftAlone) {
  struct Case {
    std::optional<std::string> title;
    bool attempted, archived;
  };
  for (const auto& c : std::vector<Case>{{"Mine", false, false}, {{}, true, false}, {{}, false, true}}) {
    title = std::make_shared<SessionTitle>();
    dovek_session_store::overlay::SessionOverlay o;
    o.title = c.title;
    o.title_attempted = c.attempted;
    o.archived = c.archived;
    write_overlay(o);
    start_and_wait(prepare());
    EXPECT_EQ(overlay(), o);
  }
  EXPECT_EQ(model_requests(), 0u);
  EXPECT_TRUE(title_events().empty());
}

TEST_F(SessionTitleTest, TitleSetWhileTheModelAnswersWins) {
  // A gateway that lets a person rename the session while it answers.
  dovek_testing::HttpServer renaming;
  auto transcript = session.writer->path();
  renaming.on("POST", "/v1/chat/completions", [transcript](const dovek_testing::HttpRequest&) {
    auto o = dovek_session_store::overlay::read_overlay(transcript).value();
    o.title = "Mine";
    EXPECT_TRUE(dovek_session_store::overlay::write_overlay(transcript, o));
    return title_answer().response;
  });
  session.provider_base_url = renaming.base_url();
  start_and_wait(prepare());
  EXPECT_EQ(overlay().title, "Mine");
  EXPECT_TRUE(title_events().empty());
}

TEST_F(SessionTitleTest, NoFreePermitSkipsAndGivesTheSlotBack) {
  for (size_t i = 0; i < kTitlePermits; ++i) ASSERT_TRUE(try_take_title_permit());
  start_and_wait(prepare());
  for (size_t i = 0; i < kTitlePermits; ++i) give_title_permit();
  EXPECT_FALSE(overlay().title_attempted);
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(title_events(),
            (std::vector<Fields>{
                {{"message", "automatic session title skipped"}, {"session", label()}, {"reason", "capacity"}}}));
  // The session can still be titled by a later turn.
  gateway.push_chat(title_answer());
  start_and_wait(prepare());
  EXPECT_EQ(overlay().title, "Fix the parser");
}

TEST_F(SessionTitleTest, ExpiredTokenIsRefreshedOnceThenReportedAsAuthentication) {
  gateway.push_chat(expired());
  gateway.push_chat(expired());
  start_and_wait(prepare());
  EXPECT_EQ(creds->requests(), (std::vector<std::optional<std::string>>{std::nullopt, "tok-1"}));
  EXPECT_EQ(model_requests(), 2u);
  EXPECT_FALSE(overlay().title);
  EXPECT_TRUE(overlay().title_attempted);
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(title_events(),
            (std::vector<Fields>{
                {{"message", "automatic session title failed"}, {"session", label()}, {"reason", "authentication"}}}));
}

TEST_F(SessionTitleTest, FailuresAreLoggedWithTheirReason) {
  struct Case {
    GatewayReply reply;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  std::vector<Case> cases;
  cases.push_back(
      {GatewayReply::error(429, R"({"error":{"message":"slow down"}})"), {{"reason", "api"}, {"status", "429"}}});
  cases.push_back({answer("not a title"), {{"reason", "invalid_title"}}});
  for (auto& c : cases) {
    session = saved_session();
    title = std::make_shared<SessionTitle>();
    dovek_log::Capture one;
    gateway.push_chat(std::move(c.reply));
    start_and_wait(prepare());
    auto expected = c.fields;
    expected.insert(expected.begin(), {"session", label()});
    ASSERT_EQ(one.events().size(), 1u);
    EXPECT_EQ(one.events()[0].message, "automatic session title failed");
    EXPECT_EQ(one.events()[0].level, dovek_log::Level::Warn);
    EXPECT_EQ(one.events()[0].fields, expected);
  }
}

TEST_F(SessionTitleTest, AccountChangeIsAnAuthenticationFailure) {
  creds->set_account("https://issuer.test\nuser-2");
  start_and_wait(prepare());
  EXPECT_EQ(model_requests(), 0u);
  ASSERT_EQ(title_events().size(), 1u);
  EXPECT_EQ(title_events()[0][2], (std::pair<std::string, std::string>{"reason", "authentication"}));
}

TEST_F(SessionTitleTest, SlowAnswerTimesOutAndTheClaimStays) {
  title = std::make_shared<SessionTitle>(100ms);
  GatewayReply slow;
  slow.response = dovek_testing::HttpResponse::streamed({{"data: {}\n\n", 1500ms}});
  gateway.push_chat(std::move(slow));
  start_and_wait(prepare());
  EXPECT_FALSE(overlay().title);
  EXPECT_TRUE(overlay().title_attempted);
  ASSERT_EQ(title_events().size(), 1u);
  EXPECT_EQ(title_events()[0][2], (std::pair<std::string, std::string>{"reason", "timeout"}));
}

TEST_F(SessionTitleTest, DroppingTheTitleAbortsItsTask) {
  GatewayReply slow;
  slow.response = dovek_testing::HttpResponse::streamed({{"data: {}\n\n", 1000ms}});
  gateway.push_chat(std::move(slow));
  auto pending = prepare();
  ASSERT_TRUE(pending);
  test_support::start_title(runtime, std::move(*pending));
  while (model_requests() == 0) std::this_thread::sleep_for(5ms);
  title.reset();
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(overlay().title);
  EXPECT_TRUE(title_events().empty());
}

}  // namespace
}  // namespace dovek_runtime::session_title
