/*
 * Runs the prompter against test clients attached to a real runtime. A test usually attaches a
 * client on the session's loop, spawns the question as a task, reads the frames the client
 * received to learn the request id, responds under that id and then waits for the task's result.
 * The cases cover missing or unsuitable clients, answers, declining, time-outs and a second client
 * taking over.
 */
#include "dovek-app-server/user_input.h"

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-app-server/prompts_testing.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server {

namespace {

namespace v1 = dovek_protocol::v1;
namespace ui = dovek_app_server::user_input;
using dovek_app_server::prompts::Audience;
using dovek_app_server::server_testing::is_pending;
using dovek_app_server::server_testing::kinds_of;
using dovek_app_server::server_testing::on_session_loop;
using dovek_app_server::server_testing::replay;
using dovek_app_server::server_testing::settle;
using dovek_app_server::server_testing::take_frames;
using dovek_app_server::server_testing::TestClient;
using dovek_app_server::subscribers::Subscribers;
using dovek_app_server::subscribers::Watcher;
using dovek_execution_contracts::cancel::CancelToken;
using dovek_execution_contracts::request_user_input::RequestUserInputQuestion;
using dovek_tools::request_user_input::RequestUserInputPromptError;
using namespace std::chrono_literals;

// Three questions whose ids are out of alphabetical order, so a result in the order a, b, c cannot
// be mistaken for the order of asking. Without auto_ms the questions have no automatic answers.
ui::RequestUserInputArgs args(std::optional<uint64_t> auto_ms = std::nullopt) {
  ui::RequestUserInputArgs a;
  for (const char* id : {"c", "a", "b"}) {
    RequestUserInputQuestion q;
    q.id = id;
    q.header = "H";
    q.question = std::string("Pick ") + id;
    q.options = {{"Yes", "do it"}, {"No", "skip"}};
    a.questions.push_back(q);
  }
  a.auto_resolution_ms = auto_ms;
  return a;
}

class UserInputTest : public ::testing::Test {
 protected:
  // The subscribers belong to the owner loop, so the client is added there. The take at the end
  // discards the frames that attaching produced; the tests count frames from the question onwards.
  void attach(TestClient& client, uint64_t id, Watcher w) {
    v1::ThreadStarted started;
    started.thread.emplace().thread_id = "thread-1";
    on_session_loop(rt, owner, [&] { subs.add(id, client.outbound(), std::move(w), started); });
    client.take();
  }
  // Spawned rather than waited for, so that the test thread can respond while the question is
  // open. The task uses p by reference: the prompter has to outlive it.
  dovek_async::TaskHandle<ui::PromptResult> ask(const ui::RemoteUserInputPrompter& p, ui::RequestUserInputArgs a,
                                                CancelToken cancel = {}) {
    return dovek_async::spawn(rt.executor(), p.request_user_input(std::move(a), std::move(cancel)));
  }
  // Only for a UserInputRequested frame, as neither pointer is checked. The returned reference
  // points into the frame and lives no longer than it.
  static const std::string& id_of(const v1::ServerFrame& f) {
    return f.notification()->user_input_requested()->request_id;
  }

  // Declared first because owner and subs are made from it, and so destroyed last, after the
  // subscribers that use its loop.
  dovek_async::Runtime rt{2, 1};
  // The session's loop, where its subscribers and its questions are.
  const dovek_async::Loop owner = rt.loop(0);
  Subscribers subs{owner};
};

TEST_F(UserInputTest, WithoutAClientThatAnswersItIsNotSupported) {
  auto prompter = ui::RemoteUserInputPrompter::create(subs, owner);
  auto r = ask(*prompter, args()).wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(dovek_tools::request_user_input::message(r.error()),
            "request_user_input is not supported in non-interactive mode");
  // This client is attached but its Watcher does not set answers_user_input, so it counts the same
  // as no client. It also receives no frame, since the check comes before the question is sent.
  TestClient quiet(rt.executor());
  attach(quiet, 1, Watcher{.name = "q"});
  r = ask(*prompter, args()).wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RequestUserInputPromptError::Unsupported);
  EXPECT_TRUE(quiet.take().empty());
}

TEST_F(UserInputTest, AnswersReachTheToolOrderedByQuestion) {
  TestClient client(rt.executor());
  attach(client, 1, Watcher{.name = "c", .answers_user_input = true});
  auto prompter = ui::RemoteUserInputPrompter::create(subs, owner);
  auto task = ask(*prompter, args(90'000));
  auto asked = take_frames(client, 1);
  ASSERT_EQ(kinds_of(asked), std::vector<std::string>{"UserInputRequested"});
  const auto& q = *asked[0].notification()->user_input_requested();
  EXPECT_EQ(q.auto_resolution_ms, 90'000u);
  ASSERT_EQ(q.questions.size(), 3u);
  EXPECT_EQ(q.questions[0].id, "c");
  EXPECT_EQ(q.questions[0].options[1].description, "skip");
  v1::UserInputRespondRequest answer;
  answer.request_id = q.request_id;
  for (const char* id : {"c", "a", "b"}) answer.answers[id].answers = {std::string("answer ") + id};
  // Client 2 was never attached, so its answer is refused and the question stays open for client
  // 1. The third call repeats an accepted answer and is refused because the question is already
  // settled.
  EXPECT_FALSE(settle(rt, prompter->respond(answer, 2)));
  EXPECT_TRUE(settle(rt, prompter->respond(answer, 1)));
  EXPECT_FALSE(settle(rt, prompter->respond(answer, 1)));
  auto r = task.wait();
  ASSERT_TRUE(r);
  // The answers are iterated by sorted id: asked as c, a, b, they come out as a, b, c.
  std::vector<std::string> order;
  for (const auto& [id, a] : r->answers) order.push_back(id + "=" + a.answers.at(0));
  EXPECT_EQ(order, (std::vector<std::string>{"a=answer a", "b=answer b", "c=answer c"}));
  EXPECT_EQ(kinds_of(take_frames(client, 1)), std::vector<std::string>{"UserInputResolved"});
}

TEST_F(UserInputTest, DecliningDropsTheAnswers) {
  TestClient client(rt.executor());
  attach(client, 1, Watcher{.name = "c", .answers_user_input = true});
  auto prompter = ui::RemoteUserInputPrompter::create(subs, owner);
  auto task = ask(*prompter, args());
  auto asked = take_frames(client, 1);
  ASSERT_EQ(asked.size(), 1u);
  v1::UserInputRespondRequest answer;
  answer.request_id = id_of(asked[0]);
  // Answers are filled in on purpose: declined wins, so respond passes on an empty Answer. The
  // call still returns true, because declining settles the question, and the tool sees a
  // cancellation.
  answer.answers["a"].answers = {"x"};
  answer.declined = true;
  EXPECT_TRUE(settle(rt, prompter->respond(answer, 1)));
  auto r = task.wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(dovek_tools::request_user_input::message(r.error()),
            "request_user_input was cancelled before receiving a response");
}

TEST_F(UserInputTest, TheTimeOutGivesTheAutomaticAnswersOrCancels) {
  TestClient client(rt.executor());
  attach(client, 1, Watcher{.name = "c", .answers_user_input = true});
  // The 50 ms given here is the whole wait. The first question carries 60,000 ms and still ends
  // after 50 ms, with automatic answers; the second carries none and ends as Cancelled.
  ui::RemoteUserInputPrompter prompter(subs, Audience::All, 50ms, owner);
  auto r = ask(prompter, args(60'000)).wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->answers.at("a").answers, std::vector<std::string>{"(auto-resolved: no response)"});
  r = ask(prompter, args()).wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RequestUserInputPromptError::Cancelled);
  // Each time-out also sends its own UserInputResolved, so two questions make four frames.
  EXPECT_EQ(kinds_of(take_frames(client, 4)), (std::vector<std::string>{"UserInputRequested", "UserInputResolved",
                                                                        "UserInputRequested", "UserInputResolved"}));
}

TEST_F(UserInputTest, AnExternalAgentsQuestionNeedsANativeClient) {
  TestClient plain(rt.executor());
  // Answers user input but is not marked native, which is not enough for Audience::Native. The
  // question ends as Cancelled without running into the long default time-out, and this client
  // sees only the UserInputResolved, never the question.
  attach(plain, 1, Watcher{.name = "p", .answers_user_input = true});
  ui::RemoteUserInputPrompter prompter(subs, Audience::Native, ui::kUserInputTimeout, owner);
  auto r = ask(prompter, args()).wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RequestUserInputPromptError::Cancelled);
  EXPECT_EQ(kinds_of(take_frames(plain, 1)), std::vector<std::string>{"UserInputResolved"});
}

TEST_F(UserInputTest, AClientThatTakesOverIsShownTheQuestionAndAnswersIt) {
  TestClient first(rt.executor()), second(rt.executor());
  attach(first, 1, Watcher{.name = "1", .answers_user_input = true});
  auto prompter = ui::RemoteUserInputPrompter::create(subs, owner);
  auto task = ask(*prompter, args());
  auto asked = take_frames(first, 1);
  ASSERT_EQ(asked.size(), 1u);
  // The prompter got its copy of subs before this client was attached, yet replay reaches the
  // client, so copies of Subscribers share one state.
  attach(second, 2, Watcher{.name = "2", .answers_user_input = true});
  replay(rt, *prompter, 2);
  auto shown = take_frames(second, 1);
  ASSERT_EQ(kinds_of(shown), std::vector<std::string>{"UserInputRequested"});
  // Replay keeps the request id, so it is the same open question and one answer settles it for the
  // task.
  EXPECT_EQ(id_of(shown[0]), id_of(asked[0]));
  v1::UserInputRespondRequest answer;
  answer.request_id = id_of(asked[0]);
  answer.answers["a"].answers = {"x"};
  EXPECT_FALSE(settle(rt, prompter->respond(answer, 1)));  // replaced
  EXPECT_TRUE(settle(rt, prompter->respond(answer, 2)));
  EXPECT_TRUE(task.wait());
  settle(rt, prompter->decline_all());  // nothing waits any more
  EXPECT_FALSE(is_pending(rt, *prompter));
}

}  // namespace

}  // namespace dovek_app_server
