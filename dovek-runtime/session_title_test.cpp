// Which messages prepare a session title, and how a generated title is stored next to what a
// person has set.

#include "dovek-runtime/session_title.h"

#include <gtest/gtest.h>

#include "async/race.h"
#include "dovek-runtime/session_title_testing.h"

namespace dovek_runtime::session_title {
namespace {

using dovek_core::session::ChatSession;
using dovek_core::session::UserInput;
using session_title_testing::kAccount;
using session_title_testing::SessionTitleTest;
using session_title_testing::title_answer;

TEST_F(SessionTitleTest, OnlyTheFirstPlainMessageOfASavedSessionPreparesATitle) {
  EXPECT_FALSE(prepare(" \n\t"));
  UserInput goal = UserInput::text_only("keep going");
  // The text is an ordinary message; its origin alone rules it out.
  goal.origin.value = dovek_core::session::input::InputOrigin::GoalContinuation{};
  EXPECT_FALSE(SessionTitle::prepare(title, session, goal, creds, std::string(kAccount)));
  // Never given the writer that saved_session() attaches, so it has no transcript for a title to
  // belong to.
  ChatSession ephemeral = ChatSession::create(config, "t").value();
  EXPECT_FALSE(SessionTitle::prepare(title, ephemeral, UserInput::text_only("hi"), creds, std::string(kAccount)));
  auto pending = prepare();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->transcript_path, session.writer->path());
  // With a user message in the history, the same call that succeeded above returns nothing.
  session_title_testing::push_user_text(session, "earlier");
  EXPECT_FALSE(prepare());
}

TEST_F(SessionTitleTest, GeneratedTitleIsStoredOnce) {
  gateway.push_chat(title_answer());
  // Both are prepared before either starts, which works because preparing changes nothing. They
  // share one SessionTitle, so the second start finds it already started and sends no request: one
  // reply is enough for both.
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
    // A fresh SessionTitle lets each round reach the overlay check. With a shared one, the second
    // and third rounds would stop at the started flag and pass without testing their case.
    title = std::make_shared<SessionTitle>();
    dovek_session_store::overlay::SessionOverlay o;
    o.title = c.title;
    o.title_attempted = c.attempted;
    o.archived = c.archived;
    write_overlay(o);
    start_and_wait(prepare());
    // Compares the whole overlay, so a session that is left alone must not even gain the attempted
    // mark.
    EXPECT_EQ(overlay(), o);
  }
  EXPECT_EQ(model_requests(), 0u);
  EXPECT_TRUE(title_events().empty());
}

TEST_F(SessionTitleTest, TitleSetWhileTheModelAnswersWins) {
  // A gateway that lets a person rename the session while it answers.
  dovek_testing::HttpServer renaming;
  auto transcript = session.writer->path();
  // The rename lands after the task has claimed the session and before it has the answer. The
  // generated title may therefore be stored only if the overlay still has none at that moment.
  renaming.on("POST", "/v1/chat/completions", [transcript](const dovek_testing::HttpRequest&) {
    session_title_testing::set_title(transcript, "Mine");
    return title_answer().response;
  });
  // Must precede prepare(), which builds the request from the session; otherwise the call would go
  // to the fixture's gateway and no rename would happen.
  session.provider_base_url = renaming.base_url();
  start_and_wait(prepare());
  EXPECT_EQ(overlay().title, "Mine");
  EXPECT_TRUE(title_events().empty());
}

// Started on a runtime thread, as a turn starts it, a task that finds no permit ends at once
// without waiting for one, and the session stays untitled by this mechanism.
TEST_F(SessionTitleTest, NoFreePermitSkipsAndTheSessionStaysUntitled) {
  for (size_t i = 0; i < kTitlePermits; ++i) ASSERT_TRUE(try_take_title_permit());
  // The title and the pending request are parameters taken by value, so they live in the
  // coroutine's frame across its suspensions.
  auto on_runtime = [](std::shared_ptr<SessionTitle> title, PendingTitle pending,
                       dovek_async::Executor blocking) -> dovek_async::Async<void> {
    auto here = co_await dovek_async::current_executor();
    std::move(pending).start(here, std::move(blocking));
    co_await title->wait();
  };
  auto pending = prepare();
  ASSERT_TRUE(pending);
  dovek_async::block_on(runtime.executor(), on_runtime(title, std::move(*pending), runtime.blocking_executor()));
  // The permits belong to the process, so they go back before the checks. This also rules out
  // capacity as the reason why the second start below does nothing.
  for (size_t i = 0; i < kTitlePermits; ++i) give_title_permit();
  // Without a permit the task ends before it claims the session.
  EXPECT_FALSE(overlay().title_attempted);
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(title_events(),
            (std::vector<Fields>{
                {{"message", "automatic session title skipped"}, {"session", label()}, {"reason", "capacity"}}}));
  // A permit is free and a reply is waiting, yet no request follows: the first start set the
  // started flag, which is never cleared.
  gateway.push_chat(title_answer());
  start_and_wait(prepare());
  EXPECT_EQ(model_requests(), 0u);
  EXPECT_FALSE(overlay().title.has_value());
}

}  // namespace
}  // namespace dovek_runtime::session_title
