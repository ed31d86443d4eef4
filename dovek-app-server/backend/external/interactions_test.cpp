/*
 * Runs real sessions over a fake agent and checks both ends of an interaction: the frames a client
 * receives and the replies the agent records. A test opens a session, usually starts a turn,
 * pushes native events and then waits, since the work runs on the runtime's own threads. The fake
 * does not end its turn when interrupted, so tests that need a native end push TurnFinished
 * themselves. The outcome pushed there and the failure noted on the turn together decide which
 * closing frame the client sees.
 */
#include "dovek-app-server/backend/external/interactions.h"

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-app-server/backend/external/agent_testing.h"
#include "dovek-app-server/client_approval.h"
#include "dovek-app-server/prompts_testing.h"
#include "dovek-app-server/subscribe_testing.h"
#include "dovek-app-server/user_input.h"
#include "formats/json_doc.h"
#include "testing/block_on.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_app_server::backend::external {

namespace {

namespace v1 = dovek_protocol::v1;
namespace ev = dovek_harness::event;
using dovek_app_server::backend::external::Answers;
using dovek_app_server::backend::external::ExternalAgent;
using dovek_app_server::backend::external::ExternalSession;
using dovek_app_server::backend::external::ExternalState;
using dovek_app_server::backend::external::PreparedInput;
using dovek_app_server::backend::external::agent_testing::FakeAgent;
using dovek_app_server::backend::external::interactions::question_args;
using dovek_app_server::server_testing::kinds_of;
using dovek_app_server::server_testing::settle;
using dovek_app_server::server_testing::take_frames;
using dovek_app_server::server_testing::TestClient;
using dovek_app_server::subscribers::Watcher;
using dovek_formats::json::Value;
using dovek_session_store::writer::SessionWriter;

// One id is enough because no test starts more than one turn.
constexpr const char* kInputId = "6f1c2d3e-4b5a-4978-8a9b-0c1d2e3f4a5b";
// Spelled out here, apart from the constant in interactions.h, so a change to the text that
// clients see makes a test fail.
constexpr const char* kUnsupported = "External agent requested an interaction this Dovek client does not support";

// The parse result is used unchecked, so pass only well-formed JSON.
Value json(std::string_view text) { return *dovek_formats::json::parse(text); }

TEST(QuestionArgs, OnlyQuestionsTheProgramCanShowAreRead) {
  struct Case {
    std::string questions;
    bool read;
  };
  // After the good case, each entry breaks one rule: not an array, a secret question, no options
  // field, and an option without its description.
  const std::vector<Case> cases = {
      {R"([{"id":"a","header":"H","question":"Q?","options":[{"label":"x","description":"d"}]}])", true},
      {R"({"id":"a"})", false},
      {R"([{"id":"a","header":"H","question":"Q?","isSecret":true,"options":[]}])", false},
      {R"([{"id":"a","header":"H","question":"Q?"}])", false},
      {R"([{"id":"a","header":"H","question":"Q?","options":[{"label":"x"}]}])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(question_args(json(c.questions)).has_value(), c.read) << c.questions;
  // An unknown field is ignored and an empty options array is accepted, unlike a missing one.
  // Fields left out take their defaults.
  auto args = question_args(json(R"([{"id":"a","header":"H","question":"Q?","extra":1,"options":[]}])"));
  ASSERT_TRUE(args.has_value());
  EXPECT_FALSE(args->questions[0].is_other);
  EXPECT_FALSE(args->auto_resolution_ms.has_value());
}

// Holds one session with one subscribed client. Call open before start, since start takes the
// frames that the client must already be subscribed to receive.
class InteractionsTest : public dovek_testing::TempHomeTest {
 protected:
  void open(ExternalAgent kind) {
    agent = std::make_shared<FakeAgent>(kind);
    session = dovek_app_server::backend::external::agent_testing::session_over(agent, state_root(), home(),
                                                                               rt.executor(), rt.blocking_executor());
    // Subscribed as client 1, the number the tests pass again when they respond to a prompt.
    ASSERT_TRUE(dovek_app_server::server_testing::subscribe_on_loop(
        rt.executor(), *session, 1, client.outbound(),
        Watcher{.name = "CLI", .answers_user_input = true, .native = true}));
  }
  void start(bool interactive = true) {
    // The lambda captures nothing and takes the session as a parameter, so the coroutine's frame
    // itself keeps the session alive.
    auto op = [](std::shared_ptr<const ExternalSession> s, PreparedInput in) -> dovek_async::Async<bool> {
      auto starting = s->with_state(
          [s, in = std::move(in)](ExternalState& state) mutable { return s->start_turn(state, std::move(in)); });
      co_return (co_await std::move(starting)).has_value();
    };
    PreparedInput in{.id = kInputId, .text = "Go", .native = {.text = "Go", .images = {}}, .interactive = interactive};
    ASSERT_TRUE(dovek_testing::block_on_value(rt.executor(), op(session, std::move(in))));
    (void)take_frames(client, 2);  // ThreadStarted, TurnStarted
  }
  // The next frame of this kind, passing over others.
  v1::ServerFrame next(const std::string& kind) {
    std::optional<v1::ServerFrame> found;
    (void)dovek_testing::wait_until([&] {
      // take() empties the client's queue, and frames after the match in the same batch are
      // dropped with the rest. Ask for frames in the order they arrive, and do not look later for
      // one that may have come along with this one.
      for (auto& f : client.take())
        if (!found && TestClient::kind_of(f) == kind) found = std::move(f);
      return found.has_value();
    });
    EXPECT_TRUE(found.has_value()) << kind;
    // When the wait runs out, the test is marked as failed and an empty frame is returned.
    return found ? std::move(*found) : v1::ServerFrame{};
  }
  // The predicate runs inside the fake's read, so it sees the record as the session's threads
  // update it.
  template <class F>
  bool until(F f) {
    return dovek_testing::wait_until([&] { return agent->read(f); });
  }
  void close() { dovek_async::block_on(rt.executor(), session->close()); }

  // Declared first and so destroyed last, after the client, agent and session that use its
  // executors.
  dovek_async::Runtime rt{2, 1};
  TestClient client{rt.executor()};
  std::shared_ptr<FakeAgent> agent;
  std::shared_ptr<const ExternalSession> session;
};

TEST_F(InteractionsTest, AnsweredQuestionsGoBackKeyedByTheirIds) {
  open(ExternalAgent::Codex);
  start();
  // Two questions under one handle, so the reply must keep each answer with its own id.
  agent->push(
      ev::Question{"native-1", Value(int64_t{7}),
                   json(R"([{"id":"a","header":"A","question":"First?","options":[{"label":"one","description":"d"}]},
                                   {"id":"b","header":"B","question":"Second?","options":[{"label":"two","description":"d"}]}])")});
  auto asked = next("UserInputRequested");
  const auto& requested = *asked.notification()->user_input_requested();
  ASSERT_EQ(requested.questions.size(), 2u);
  v1::UserInputRespondRequest reply;
  reply.request_id = requested.request_id;
  reply.answers["a"].answers = {"one"};
  reply.answers["b"].answers = {"two"};
  ASSERT_TRUE(settle(rt, session->questions().respond(reply, 1)));
  ASSERT_TRUE(until([](const FakeAgent& a) { return !a.answered.empty(); }));
  agent->read([](const FakeAgent& a) {
    // The handle comes back as the number 7 it was sent as, not as text.
    EXPECT_EQ(a.answered[0].first, Value(int64_t{7}));
    EXPECT_EQ(a.answered[0].second, (Answers{{"a", {"one"}}, {"b", {"two"}}}));
    return 0;
  });
  close();
}

// A client that attaches while the agent's question waits is asked it too, right after it learns
// the thread.
TEST_F(InteractionsTest, AClientThatAttachesLaterIsAskedTheWaitingQuestion) {
  open(ExternalAgent::Codex);
  start();
  agent->push(
      ev::Question{"native-1", Value("q1"), json(R"([{"id":"a","header":"A","question":"Go on?","options":[]}])")});
  const auto asked = next("UserInputRequested");
  TestClient later{rt.executor()};
  // The second client subscribes while the turn runs and the first question is still open.
  ASSERT_TRUE(dovek_app_server::server_testing::subscribe_on_loop(
      rt.executor(), *session, 2, later.outbound(),
      Watcher{.name = "CLI", .answers_user_input = true, .native = true}));
  // The running turn's catch-up may come between; the question comes once the thread is known.
  std::vector<v1::ServerFrame> frames;
  // Frames are gathered over several polls until the newest one is the question.
  ASSERT_TRUE(dovek_testing::wait_until([&] {
    for (auto& f : later.take()) frames.push_back(std::move(f));
    return !frames.empty() && TestClient::kind_of(frames.back()) == "UserInputRequested";
  })) << testing::PrintToString(kinds_of(frames));
  EXPECT_EQ(TestClient::kind_of(frames.front()), "ThreadStarted");
  // An equal request id shows that the waiting question was sent again, not that a second one was
  // opened.
  EXPECT_EQ(frames.back().notification()->user_input_requested()->request_id,
            asked.notification()->user_input_requested()->request_id);
  close();
}

// Closing the session answers the question still waiting before it ends the turn: the clients see
// the question resolved, then the turn end as interrupted.
TEST_F(InteractionsTest, ClosingDeclinesAWaitingQuestionBeforeTheTurnEnds) {
  open(ExternalAgent::Codex);
  start();
  agent->push(
      ev::Question{"native-1", Value("q1"), json(R"([{"id":"a","header":"A","question":"Go on?","options":[]}])")});
  (void)next("UserInputRequested");
  // No client has replied, so closing alone must settle the question.
  close();
  std::vector<std::string> kinds;
  bool cancelled = false;
  ASSERT_TRUE(dovek_testing::wait_until([&] {
    for (const auto& f : client.take()) {
      kinds.push_back(TestClient::kind_of(f));
      // Noted while the frames are drained, because they are not kept after this loop.
      if (const auto* n = f.notification(); n && n->turn_completed()) cancelled = n->turn_completed()->cancelled;
    }
    return std::ranges::find(kinds, "TurnCompleted") != kinds.end();
  })) << testing::PrintToString(kinds);
  EXPECT_TRUE(cancelled);
  const auto resolved = std::ranges::find(kinds, "UserInputResolved");
  ASSERT_NE(resolved, kinds.end()) << testing::PrintToString(kinds);
  // The iterators point into one vector, so the smaller one is the frame that arrived earlier.
  EXPECT_LT(resolved, std::ranges::find(kinds, "TurnCompleted"));
  EXPECT_TRUE(session->disconnected());
}

TEST_F(InteractionsTest, ADeclinedQuestionInterruptsTheTurnWithoutAFailure) {
  open(ExternalAgent::Pi);
  start();
  agent->push(ev::Question{"native-1", Value("q1"),
                           json(R"([{"id":"pi_question","header":"Pi","question":"Go on?","options":[]}])")});
  auto asked = next("UserInputRequested");
  v1::UserInputRespondRequest reply;
  reply.request_id = asked.notification()->user_input_requested()->request_id;
  reply.declined = true;
  ASSERT_TRUE(settle(rt, session->questions().respond(reply, 1)));
  // The interrupt follows the decline in ask_questions, so once it is recorded the decline can be
  // checked too.
  ASSERT_TRUE(until([](const FakeAgent& a) { return !a.interrupts.empty(); }));
  agent->read([](const FakeAgent& a) {
    EXPECT_EQ(a.declined.size(), 1u);
    EXPECT_EQ(a.interrupts[0], "native-1");
    return 0;
  });
  // With no failure noted on the turn, this outcome reaches the client as a cancelled
  // TurnCompleted.
  agent->push(ev::TurnFinished{"native-1", ev::TurnOutcome::Interrupted});
  auto done = next("TurnCompleted");
  EXPECT_TRUE(done.notification()->turn_completed()->cancelled);
  close();
}

TEST_F(InteractionsTest, ARequestNoClientCanServeStopsTheTurnWithItsReason) {
  open(ExternalAgent::Codex);
  start();
  // An approval that cannot be cancelled is not shown.
  agent->push(ev::CommandApproval{"native-1", "item", "rm -rf build", "/w", {"accept"}, Value(int64_t{3})});
  // Waiting for the interrupt is enough, since refuse_request declines before it stops the turn.
  ASSERT_TRUE(until([](const FakeAgent& a) { return !a.interrupts.empty(); }));
  agent->read([](const FakeAgent& a) {
    EXPECT_EQ(a.declined.size(), 1u);
    EXPECT_TRUE(a.approvals.empty());
    return 0;
  });
  // The same outcome as for a declined question, but the reason noted by stop_unsupported turns it
  // into a TurnFailed frame.
  agent->push(ev::TurnFinished{"native-1", ev::TurnOutcome::Interrupted});
  auto failed = next("TurnFailed");
  EXPECT_EQ(failed.notification()->turn_failed()->error, kUnsupported);
  // Pins the length too, so the copy above cannot be altered together with the shared constant
  // unnoticed.
  EXPECT_EQ(std::string(kUnsupported).size(), 74u);
  close();
}

TEST_F(InteractionsTest, ANonInteractiveTurnTellsHowToAnswer) {
  open(ExternalAgent::Claude);
  start(/*interactive=*/false);
  agent->push(ev::ToolApproval{"native-1", "Bash", "/w", json(R"({"command":"ls"})"), Value("req-1")});
  ASSERT_TRUE(until([](const FakeAgent& a) { return !a.approvals.empty(); }));
  agent->read([](const FakeAgent& a) {
    // The denial is sent without asking a client, because the turn is not interactive.
    EXPECT_FALSE(a.approvals[0].second);
    return 0;
  });
  // Even a turn that the agent reports as completed fails here, so the user learns how to run it
  // interactively.
  agent->push(ev::TurnFinished{"native-1", ev::TurnOutcome::Completed});
  auto failed = next("TurnFailed");
  EXPECT_EQ(failed.notification()->turn_failed()->error,
            "External agent needs an interactive response; run velmora --agent claude");
  close();
}

TEST_F(InteractionsTest, AnApprovedCommandIsSentAndARequestOfNoTurnIsDeclined) {
  open(ExternalAgent::Codex);
  // Pushed before start, so there is no turn to stop and the request is only declined.
  agent->push(ev::UnsupportedRequest{"native-9", Value(int64_t{1})});
  ASSERT_TRUE(until([](const FakeAgent& a) { return a.declined.size() == 1; }));
  start();
  // Offers both decisions that serve_request needs before it shows a command.
  agent->push(ev::CommandApproval{"native-1", "item", "make", "/w", {"accept", "cancel"}, Value(int64_t{4})});
  auto asked = next("ApprovalRequested");
  const auto& requested = *asked.notification()->approval_requested();
  ASSERT_TRUE(settle(rt, session->approvals().respond(requested.approval_id,
                                                      dovek_app_server::approval::ApprovalDecision::Approve, 1)));
  ASSERT_TRUE(until([](const FakeAgent& a) { return !a.approvals.empty(); }));
  agent->read([](const FakeAgent& a) {
    // The pair holds the agent's handle and the decision sent for it.
    EXPECT_EQ(a.approvals[0], (std::pair<Value, bool>{Value(int64_t{4}), true}));
    return 0;
  });
  close();
}

TEST_F(InteractionsTest, ASeventeenthPendingInteractionFailsTheTurn) {
  open(ExternalAgent::Codex);
  start();
  // Nobody answers, so the requests with i from 0 to 15 stay pending and the one with i = 16 is
  // the seventeenth.
  for (int i = 0; i < 17; ++i)
    agent->push(ev::CommandApproval{"native-1", "item", "make", "/w", {"accept", "cancel"}, Value(int64_t{i})});
  auto failed = next("TurnFailed");
  EXPECT_EQ(failed.notification()->turn_failed()->error, "External agent exceeded the pending interaction limit");
  // Going over the limit disconnects the session as well as failing the turn.
  EXPECT_TRUE(session->disconnected());
  close();
}

}  // namespace

}  // namespace dovek_app_server::backend::external
