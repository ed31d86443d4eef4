/*
 * Checks the question form and its answers as plain JSON, then the responses a Claude object sends
 * to a scripted agent. The first test calls questions and answered directly. The second launches
 * Claude against FakeAgents, puts dialogs into its turn state by hand and settles them one by one.
 * The order of those calls must follow the order of the frames in the script, and the closing
 * event and the empty failure note show that the script was met.
 */
#include "harness/claude/interactions.h"

#include <gtest/gtest.h>

#include <string>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "harness/claude.h"
#include "harness/fake_agent_testing.h"
#include "testing/block_on.h"

namespace dovek_harness::claude {

namespace {

using dovek_harness::Error;
using dovek_harness::claude::Claude;
using dovek_harness::claude::interactions::Dialog;
using dovek_harness::claude::interactions::DialogKind;
using Json = dovek_formats::json::Value;
namespace interactions = dovek_harness::claude::interactions;

// Text that does not parse is reported as a test failure, and an empty value is returned so that
// the test can go on.
Json parse(const std::string& text) {
  auto v = dovek_formats::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

// The extra "x" field shows that options reach the form whole, not reduced to their labels.
const std::string kTwo = R"([{"label":"a","x":1},{"label":"b"}])";
// `extra` is placed straight after the options, so it must begin with its own comma.
std::string question(const std::string& text, const std::string& options = kTwo, const std::string& extra = "") {
  return R"({"header":"H","question":")" + text + R"(","options":)" + options + extra + "}";
}

// The refused inputs each break one rule: too many questions, a multiple choice, too few options,
// no question at all, or a missing header.
TEST(ClaudeQuestions, OnlySingleChoiceFormsOfTwoOrThreeOptions) {
  const struct {
    const char* name;
    std::string input;
    const char* form;  // null: none
  } cases[] = {
      {"one question", R"({"questions":[)" + question("Q") + "]}",
       R"([{"header":"H","id":"claude_question_0","options":[{"label":"a","x":1},{"label":"b"}],"question":"Q"}])"},
      {"four questions",
       R"({"questions":[)" + question("1") + "," + question("2") + "," + question("3") + "," + question("4") + "]}",
       nullptr},
      {"multiple choice", R"({"questions":[)" + question("Q", kTwo, R"(,"multiSelect":true)") + "]}", nullptr},
      {"one option", R"({"questions":[)" + question("Q", R"([{"label":"a"}])") + "]}", nullptr},
      {"no questions", R"({"questions":[]})", nullptr},
      {"no header", R"({"questions":[{"question":"Q","options":[{"label":"a"},{"label":"b"}]}]})", nullptr},
  };
  for (const auto& c : cases) {
    auto form = interactions::questions(parse(c.input));
    if (!c.form) {
      EXPECT_FALSE(form) << c.name;
    } else {
      ASSERT_TRUE(form) << c.name;
      // The comparison is on the dumped text, so the order of the keys counts as well as their
      // values.
      EXPECT_EQ(form->dump(), c.form) << c.name;
    }
  }
  // Two questions are needed to show that each answer goes to its own question: index 0 chooses
  // "b" for Q and index 1 chooses "a" for R.
  const Json input = parse(R"({"questions":[)" + question("Q") + "," + question("R") + "]}");
  auto ok = interactions::answered(
      input, parse(R"({"claude_question_0":{"answers":["b"]},"claude_question_1":{"answers":["a"]}})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->find("answers")->dump(), R"({"Q":"b","R":"a"})");
  // The original questions must still be there beside the added answers.
  EXPECT_TRUE(ok->find("questions"));
  // In turn: two labels for one question, a label that was not offered, and no answer for the
  // second question.
  for (const char* bad : {R"({"claude_question_0":{"answers":["a","b"]},"claude_question_1":{"answers":["a"]}})",
                          R"({"claude_question_0":{"answers":["c"]},"claude_question_1":{"answers":["a"]}})",
                          R"({"claude_question_0":{"answers":["a"]}})"}) {
    EXPECT_FALSE(interactions::answered(input, parse(bad))) << bad;
  }
}

// Builds the script step for one expected response; `decision` is raw JSON placed inside the outer
// success response.
std::string frame(const std::string& id, const std::string& decision) {
  return "exact {\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"" + id +
         "\",\"response\":" + decision + "}}\n";
}

// Covers allowing, refusing, answering, approving a question, a request already gone, declining
// without a dialog, and an id that is not text.
TEST(ClaudeAnswers, EachDialogGetsItsOneAnswer) {
  const std::string deny = R"({"behavior":"deny","message":"Dovek declined this native request","interrupt":true})";
  const std::string policy =
      R"({"effective":{"env":{"CLAUDE_CODE_DISABLE_BACKGROUND_TASKS":"1","CLAUDE_CODE_DISABLE_CRON":"1","CLAUDE_BASH_MAINTAIN_PROJECT_WORKING_DIR":"1"}},"applied":{"model":"B"}})";
  dovek_async::Runtime rt(2);
  dovek_harness::agent_testing::FakeAgents agents;
  // The two read and write pairs serve the requests made during launch, with ids "1" and "2". The
  // frames after them are in the order of the calls below. There is none for "gone", and the last
  // write sends the event the test waits for.
  agents.scenario(
      "claude",
      "read\nwrite {\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"1\","
      "\"response\":{\"current_permission_mode\":\"default\"}}}\n"
      "read\nwrite {\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"2\","
      "\"response\":" +
          policy + "}}\n" + frame("allow", R"({"behavior":"allow","updatedInput":{"command":"ls"}})") +
          frame("refuse", deny) +
          frame("ask",
                R"({"behavior":"allow","updatedInput":{"answers":{"Q":"a"},"questions":[)" + question("Q") + "]}}") +
          frame("approved-question", deny) + frame("no-dialog", deny) + "write {\"type\":\"done\"}\n");
  auto opened = dovek_testing::block_on_value(
      rt.executor(), Claude::launch(rt.executor(), agents.env(), agents.work(), std::nullopt, std::nullopt,
                                    dovek_harness::permissions::PermissionMode::Ask));
  ASSERT_TRUE(opened) << opened.error().text();
  Claude& c = **opened;
  auto run = [&](dovek_async::Async<std::expected<void, Error>> op) {
    return dovek_testing::block_on_value(rt.executor(), std::move(op));
  };
  auto& st = c.turn_state();
  // Without an active turn the interrupted flag would have nowhere to be set, and the checks on it
  // could not be made.
  st.active.emplace(dovek_harness::claude::Active{.prompt_id = "P"});
  // The dialogs are put in directly, under the request ids used in the script, in place of
  // requests coming from the agent.
  st.dialogs.emplace("allow", Dialog{DialogKind::Approval, parse(R"({"command":"ls"})")});
  st.dialogs.emplace("refuse", Dialog{DialogKind::Approval, parse(R"({"command":"rm"})")});
  st.dialogs.emplace("ask", Dialog{DialogKind::Question, parse(R"({"questions":[)" + question("Q") + "]}")});
  st.dialogs.emplace("approved-question",
                     Dialog{DialogKind::Question, parse(R"({"questions":[)" + question("Q") + "]}")});

  ASSERT_TRUE(run(c.approve(Json("allow"), true)));
  // Allowing must leave the turn running; only the refusal that follows sets the flag.
  EXPECT_FALSE(st.active->interrupted);
  ASSERT_TRUE(run(c.approve(Json("refuse"), false)));
  EXPECT_TRUE(st.active->interrupted);
  // Cleared by hand, since the code under test only sets it; otherwise the check after the answer
  // would see the earlier refusal.
  st.active->interrupted = false;
  ASSERT_TRUE(run(c.answer(Json("ask"), parse(R"({"claude_question_0":{"answers":["a"]}})"))));
  EXPECT_FALSE(st.active->interrupted);
  // Approving a question cannot answer it: it is refused, so Claude Code is not left waiting.
  ASSERT_TRUE(run(c.approve(Json("approved-question"), true)));
  EXPECT_TRUE(st.active->interrupted);
  // A frame sent here would arrive where the script expects the one for "no-dialog".
  ASSERT_TRUE(run(c.approve(Json("gone"), true)));  // nothing written
  ASSERT_TRUE(run(c.decline(Json("no-dialog"))));
  // The id is a number, so the call fails before it takes a turn or sends anything.
  auto not_text = run(c.decline(Json(5)));
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().kind(), Error::Kind::InvalidFrame);
  // The script writes this event after its last expected frame, so waiting for it lets the agent
  // get through the earlier steps before the failures are read.
  auto done = dovek_testing::block_on_value(rt.executor(), c.rpc().next_event());
  ASSERT_TRUE(done && done->has_value()) << agents.noted("claude", "failures");
  // Each of the four stored dialogs was removed by its decision, whether allowed or refused.
  EXPECT_TRUE(st.dialogs.empty());
  EXPECT_EQ(agents.noted("claude", "failures"), "");
  // The agent connection is shut down while the runtime that carries it still exists.
  dovek_async::block_on(rt.executor(), c.rpc().shutdown());
}

}  // namespace

}  // namespace dovek_harness::claude
