#include "dovek-chat/session/route.h"

#include <gtest/gtest.h>

#include "dovek-chat/session/answers.h"
#include "dovek-chat/session/session_testing.h"
#include "dovek-chat/session/turn_event.h"
#include "dovek-tui/approval/overlay.h"
#include "dovek-tui/display/user_input.h"

namespace dovek_chat::session {
namespace {

using dovek_chat::session::session_testing::Harness;
namespace v1 = dovek_protocol::v1;
using dovek_tui::approval::overlay::PromptChoice;

v1::Notification started(std::string turn, bool with_cause, std::string thread = "t1") {
  v1::Notification n;
  auto& s = n.set_turn_started();
  s.thread_id = std::move(thread);
  s.turn_id = std::move(turn);
  if (with_cause) s.set_user_message().text = "from elsewhere";
  return n;
}

v1::Notification text(std::string turn, std::string t, std::string thread = "t1") {
  v1::Notification n;
  auto& e = n.set_turn_event_notification();
  e.thread_id = std::move(thread);
  e.turn_id = std::move(turn);
  e.event.emplace().set_assistant_text().text = std::move(t);
  return n;
}

v1::Notification approval_requested(std::string id, bool with_request = true) {
  v1::Notification n;
  auto& a = n.set_approval_requested();
  a.approval_id = std::move(id);
  if (with_request) a.request.emplace().set_external_command().command = "rm -rf build";
  return n;
}

v1::Notification approval_resolved(std::string id) {
  v1::Notification n;
  n.set_approval_resolved().approval_id = std::move(id);
  return n;
}

struct RouteTest : ::testing::Test {
  Harness h;
  dovek_chat::session::route::Route route{dovek_chat::session::route::RouteState{h.session, nullptr}, *h.client,
                                          h.rt.executor()};
  void SetUp() override { route.follow_current(); }
};

TEST_F(RouteTest, TellsOwnTurnsFromForeignOnes) {
  struct Case {
    const char* name;
    OwnTurn before;
    bool cause;
    bool foreign;
    OwnTurn after;
  };
  const Case cases[] = {
      {"pending, no cause", {std::nullopt, true}, false, false, {"x", false}},
      {"pending, a cause", {std::nullopt, true}, true, true, {std::nullopt, true}},
      {"known turn", {"x", false}, true, false, {"x", false}},
      {"another turn", {"y", false}, false, true, {"y", false}},
  };
  for (const auto& c : cases) {
    h.session->own_turn(c.before.turn, c.before.pending);
    route.event(started("x", c.cause));
    EXPECT_EQ(h.session->own(), c.after) << c.name;
    auto events = h.events(false);
    ASSERT_EQ(events.size(), c.foreign ? 1u : 0u) << c.name;
    if (c.foreign) {
      const auto& f = std::get<app::event::ForeignTurnStarted>(events[0]);
      EXPECT_EQ(f.turn_id, "x");
      if (c.cause) EXPECT_EQ(std::get<app::event::cause::UserMessage>(f.cause).text, "from elsewhere") << c.name;
      else EXPECT_TRUE(std::holds_alternative<app::event::cause::Unknown>(f.cause)) << c.name;
    }
  }
  EXPECT_TRUE(h.session->activity_now().turn_running);
}

TEST_F(RouteTest, WhileAStartIsPendingEveryTurnOfTheThreadCountsAsOwn) {
  h.session->own_turn(std::string("mine"), true);
  route.event(text("someone-else", "a"));
  h.session->own_turn(std::string("mine"), false);
  route.event(text("someone-else", "b"));
  route.event(text("mine", "c"));
  route.event(text("mine", "d", "another-thread"));
  auto events = h.events(false);
  ASSERT_EQ(events.size(), 3u);
  auto text_of = [](const app::event::TurnEvent& e) { return e.event->assistant_text()->text; };
  EXPECT_EQ(text_of(std::get<app::event::TurnEvent>(events[0])), "a");
  const auto& foreign = std::get<app::event::ForeignTurn>(events[1]);
  EXPECT_EQ(foreign.turn_id, "someone-else");
  EXPECT_EQ(text_of(foreign.event), "b");
  EXPECT_EQ(text_of(std::get<app::event::TurnEvent>(events[2])), "c");
}

TEST_F(RouteTest, APeerMessageOfNoKnownKindIsAnUnknownCause) {
  for (int32_t kind : {0, 5, 2}) {
    v1::Notification n;
    auto& s = n.set_turn_started();
    s.thread_id = "t1";
    s.turn_id = "p";
    s.set_peer_message() = v1::PeerMessage{.sender_session_id = "s2", .kind = v1::PeerMessageKind{kind}, .body = "hi"};
    route.event(std::move(n));
    auto events = h.events(false);
    ASSERT_EQ(events.size(), 1u);
    const auto& cause = std::get<app::event::ForeignTurnStarted>(events[0]).cause;
    if (kind == 2) {
      EXPECT_EQ(std::get<app::event::cause::Peer>(cause).kind, app::event::cause::PeerKind::Notice);
      EXPECT_EQ(app::event::cause::label(app::event::cause::PeerKind::Notice), "notice");
    } else {
      EXPECT_TRUE(std::holds_alternative<app::event::cause::Unknown>(cause)) << kind;
    }
  }
}

TEST_F(RouteTest, OneApprovalPromptPerIdAnsweredThroughItsChannel) {
  route.event(approval_requested("a1"));
  route.event(approval_requested("a1"));
  EXPECT_EQ(h.session->activity_now().approvals, std::set<std::string>{"a1"});
  auto events = h.events();
  ASSERT_EQ(events.size(), 1u);
  auto& prompt = std::get<app::event::Approval>(events[0]);
  EXPECT_EQ(prompt.approval_id, "a1");
  ASSERT_TRUE(prompt.request->external_command());
  prompt.reply->send(PromptChoice::Accept);
  auto r = h.request();
  ASSERT_TRUE(r && r->approval_respond_request());
  EXPECT_EQ(r->approval_respond_request()->approval_id, "a1");
  EXPECT_EQ(r->approval_respond_request()->decision, v1::ApprovalDecision::Approve);
  h.server->accept(r->id);
  EXPECT_TRUE(h.events().empty());
}

TEST_F(RouteTest, AnApprovalWithoutARequestIsDeclinedAtOnce) {
  route.event(approval_requested("a2", /*with_request=*/false));
  auto r = h.request();
  ASSERT_TRUE(r && r->approval_respond_request());
  EXPECT_EQ(r->approval_respond_request()->decision, v1::ApprovalDecision::Deny);
  EXPECT_TRUE(h.events().empty());
  EXPECT_EQ(route.prompts(), 1u);
}

TEST_F(RouteTest, APromptResolvedElsewhereIsWithdrawnAndNotAnswered) {
  route.event(approval_requested("a3"));
  auto events = h.events();
  ASSERT_EQ(events.size(), 1u);
  route.event(approval_resolved("a3"));
  auto after = h.events();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<app::event::PromptWithdrawn>(after[0]));
  // The user answers too late: nothing goes to the daemon.
  std::get<app::event::Approval>(events[0]).reply->send(PromptChoice::Accept);
  dovek_client::client_testing::settle();
  EXPECT_FALSE(h.server->take_ready());
  EXPECT_TRUE(h.session->activity_now().approvals.empty());
  // A resolution for a prompt that does not exist changes only the set.
  route.event(approval_resolved("never"));
  EXPECT_TRUE(h.events().empty());
}

// The outcome of an answer is never shown: a refusal and a connection that ends while the answer
// is awaited both end the task without a word.
TEST(RouteAnswers, AnAnswerThatFailsEndsWithoutAnyMessage) {
  for (bool hang_up : {false, true}) {
    SCOPED_TRACE(hang_up ? "connection ends" : "answer refused");
    Harness h;
    dovek_chat::session::route::Route route{dovek_chat::session::route::RouteState{h.session, nullptr}, *h.client,
                                            h.rt.executor()};
    route.follow_current();
    route.event(approval_requested("a4"));
    auto events = h.events();
    ASSERT_EQ(events.size(), 1u);
    std::get<app::event::Approval>(events[0]).reply->send(PromptChoice::Decline);
    auto r = h.request();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->approval_respond_request()->decision, v1::ApprovalDecision::Deny);
    if (hang_up) {
      h.server->hang_up();
    } else {
      v1::Response error;
      error.set_error() = v1::Error{v1::ErrorCode::NotFound, "no such approval"};
      h.reply(r->id, std::move(error));
    }
    EXPECT_TRUE(h.events().empty());
  }
}

TEST_F(RouteTest, QuestionsAreAnsweredOrDeclined) {
  for (bool decline : {true, false}) {
    v1::Notification n;
    auto& q = n.set_user_input_requested();
    q.request_id = decline ? "q-decline" : "q-answer";
    q.questions.push_back(
        v1::UserInputQuestion{.id = "colour", .header = "", .question = "?", .is_other = true, .options = {}});
    route.event(std::move(n));
    auto events = h.events();
    ASSERT_EQ(events.size(), 1u);
    auto& prompt = std::get<app::event::UserInput>(events[0]);
    ASSERT_EQ(prompt.questions->questions.size(), 1u);
    if (decline) {
      prompt.reply->send(std::nullopt);
    } else {
      dovek_tui::display::user_input::Answers a;
      a.answers["colour"].answers = {"blue"};
      a.answers["empty"].answers = {};
      prompt.reply->send(std::move(a));
    }
    auto r = h.request();
    ASSERT_TRUE(r && r->user_input_respond_request());
    const auto& sent = *r->user_input_respond_request();
    EXPECT_EQ(sent.declined, decline);
    EXPECT_EQ(sent.answers.size(), decline ? 0u : 2u);
    if (!decline) {
      EXPECT_EQ(sent.answers.at("colour").answers, std::vector<std::string>{"blue"});
    }
    h.server->accept(r->id);
  }
}

TEST_F(RouteTest, AnUnretainedSteerIsReportedWhenTheTurnEnds) {
  v1::Notification steer;
  steer.set_steer_finished() = v1::SteerFinished{.thread_id = "t1", .input_id = "i1", .retained = false};
  route.event(std::move(steer));
  v1::Notification kept;
  kept.set_steer_finished() = v1::SteerFinished{.thread_id = "t1", .input_id = "i2", .retained = true};
  route.event(std::move(kept));
  v1::Notification done;
  done.set_turn_completed() = v1::TurnCompleted{.thread_id = "t1", .turn_id = "x", .cancelled = true};
  const uint64_t mark = h.session->results().mark();
  route.event(std::move(done));
  auto events = h.events(false);
  ASSERT_EQ(events.size(), 2u);
  const auto& first = std::get<app::event::SteerOutcome>(events[0]);
  EXPECT_EQ(first.input_id, "i2");
  EXPECT_TRUE(first.retained);
  const auto& second = std::get<app::event::SteerOutcome>(events[1]);
  EXPECT_EQ(second.input_id, "i1");
  EXPECT_FALSE(second.retained);
  EXPECT_TRUE(second.turn_stopped);
  auto end = h.session->results().take("x", mark);
  ASSERT_TRUE(end);
  EXPECT_FALSE(std::get<TurnEnd>(*end).failure);
  EXPECT_TRUE(route.unretained_steers().empty());
}

// A start given up before the daemon answered it: the turn it started anyway is neither this
// client's turn on screen nor another viewer's, whether its start comes before or after the reply.
TEST_F(RouteTest, TheTurnOfAStartGivenUpBeforeItsReplyShowsNothing) {
  const struct {
    const char* name;
    bool start_heard_first;
  } cases[] = {{"start heard first", true}, {"reply first", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string turn = std::string("g-") + c.name;
    dovek_client::cancel::Cancellation cancel;
    auto task = dovek_async::spawn(
        h.rt.executor(), h.session->start_turn(Message{"3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b", "x", {}}, cancel));
    auto r = h.request();
    ASSERT_TRUE(r && r->turn_start_request());
    cancel.cancel();
    EXPECT_FALSE(task.wait());
    auto reply = [&] {
      v1::Response response;
      response.set_turn_start_response().turn_id = turn;
      h.reply(r->id, std::move(response));
      auto interrupt = h.request();
      ASSERT_TRUE(interrupt && interrupt->turn_interrupt_request());
      EXPECT_EQ(interrupt->turn_interrupt_request()->turn_id, turn);
      h.server->accept(interrupt->id);
      dovek_client::client_testing::settle();
    };
    const uint64_t mark = h.on_loop([&] { return h.session->results().mark(); });
    if (c.start_heard_first) h.on_loop([&] { route.event(started(turn, false)); });
    else reply();
    h.on_loop([&] {
      if (!c.start_heard_first) route.event(started(turn, false));
      route.event(text(turn, "working"));
      v1::Notification done;
      done.set_turn_completed() = v1::TurnCompleted{.thread_id = "t1", .turn_id = turn, .cancelled = true};
      route.event(std::move(done));
    });
    if (c.start_heard_first) reply();
    for (const auto& e : h.events())
      EXPECT_FALSE(std::holds_alternative<app::event::ForeignTurnStarted>(e) ||
                   std::holds_alternative<app::event::ForeignTurn>(e) ||
                   std::holds_alternative<app::event::TurnEvent>(e));
    EXPECT_FALSE(h.on_loop([&] { return h.session->results().take(turn, mark).has_value(); }));
  }
  // Once those are over, a turn nobody here started is another viewer's again.
  h.on_loop([&] { route.event(started("other", false)); });
  auto events = h.events(false);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<app::event::ForeignTurnStarted>(events[0]).turn_id, "other");
}

TEST_F(RouteTest, AFailedTurnEndsWithItsFailureKind) {
  v1::Notification failed;
  failed.set_turn_failed() = v1::TurnFailed{
      .thread_id = "t1", .turn_id = "f", .error = "sign in", .reason = v1::TurnFailureReason::SignInMessageKept};
  route.event(std::move(failed));
  auto end = h.session->results().take("f", 0);
  ASSERT_TRUE(end);
  EXPECT_EQ(std::get<TurnEnd>(*end).failure, Failure::from_reason("sign in", v1::TurnFailureReason::SignInMessageKept));
}

TEST_F(RouteTest, NotificationsOfAnotherThreadChangeOnlyThePromptSets) {
  route.event(started("x", false, "t2"));
  route.event(text("x", "a", "t2"));
  v1::Notification cleared;
  cleared.set_agents_cleared().thread_id = "t2";
  route.event(std::move(cleared));
  v1::Notification q;
  q.set_user_input_requested().request_id = "q";
  route.event(std::move(q));
  EXPECT_FALSE(h.session->activity_now().turn_running);
  EXPECT_EQ(h.session->activity_now().questions, std::set<std::string>{"q"});
  auto events = h.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<app::event::UserInput>(events[0]));
}

TEST_F(RouteTest, AMailboxMessageFromNoAgentReportsThePendingCount) {
  v1::Notification n;
  auto& m = n.set_agent_mailbox_changed();
  m.thread_id = "t1";
  m.pending = 3;
  m.received.push_back(v1::AgentMessage{.from = "someone", .text = "hi", .sequence = 1});
  m.received.push_back(v1::AgentMessage{.from = "/root/helper", .text = "done", .sequence = 2});
  route.event(std::move(n));
  auto events = h.events(false);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<app::event::agents_update::Pending>(std::get<app::event::Agents>(events[0]).update).pending, 3u);
  const auto& msg = std::get<app::event::agents_update::Message>(std::get<app::event::Agents>(events[1]).update);
  EXPECT_EQ(msg.message.text, "done");
  EXPECT_EQ(msg.pending, 3u);
}

TEST_F(RouteTest, AThreadChangeResetsTheFollowedThread) {
  v1::Notification steer;
  steer.set_steer_finished() = v1::SteerFinished{.thread_id = "t1", .input_id = "i1", .retained = false};
  route.event(std::move(steer));
  route.event(approval_requested("a5"));
  (void)h.events();
  // Unchanged: only the steers go.
  route.thread_changed();
  EXPECT_TRUE(route.unretained_steers().empty());
  EXPECT_EQ(h.session->activity_now().approvals.size(), 1u);
  EXPECT_TRUE(h.events(false).empty());
  h.session->moved_to(*h.client, dovek_chat::session::session_testing::info("t2"),
                      dovek_tui::server_session::reach::Daemon{"0.1.116"});
  route.thread_changed();
  EXPECT_EQ(route.followed(), "t2");
  EXPECT_TRUE(h.session->activity_now().approvals.empty());
  auto events = h.events(false);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(
      std::holds_alternative<app::event::agents_update::Cleared>(std::get<app::event::Agents>(events[0]).update));
}

TEST(RouteFromNoThread, AChangeFromTheEmptyThreadClearsNoAgents) {
  Harness h(/*desktop=*/false, /*ready=*/false);
  dovek_chat::session::route::Route route{dovek_chat::session::route::RouteState{h.session, nullptr}, *h.client,
                                          h.rt.executor()};
  route.follow_current();
  EXPECT_EQ(route.followed(), "");
  h.session->moved_to(*h.client, dovek_chat::session::session_testing::info("t1"),
                      dovek_tui::server_session::reach::Daemon{"0.1.116"});
  route.thread_changed();
  EXPECT_EQ(route.followed(), "t1");
  EXPECT_TRUE(h.events(false).empty());
}

}  // namespace
}  // namespace dovek_chat::session
