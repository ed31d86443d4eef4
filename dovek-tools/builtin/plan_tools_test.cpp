// update_plan, propose_plan and request_user_input through the registry's call frame.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "async/awaitable.h"
#include "async/thread.h"
#include "dovek-tools/builtin/dispatch_testing.h"
#include "dovek-tools/user_input_prompters.h"

namespace dovek_tools::registry {
namespace {

using dispatch_testing::json;
using dovek_execution_contracts::progress::ToolChunkTx;
using request_user_input::PromptResult;
using request_user_input::RequestUserInputArgs;
using request_user_input::RequestUserInputPromptError;
using request_user_input::RequestUserInputResponse;

struct Row {
  std::string args, text;
  bool error;
};

// All rows share one registry, but each has a progress channel of its own. The arguments are cut
// to 200 characters in failure messages because some rows carry tens of thousands.
void check(const std::string& tool, const std::vector<Row>& rows, ToolContext ctx = {}) {
  auto r = dispatch_testing::registry(std::move(ctx));
  for (const auto& row : rows) {
    auto [tx, rx] = ToolChunkTx::channel();
    auto out = dispatch_testing::dispatch(r, "c1", tool, json(row.args), tx);
    EXPECT_EQ(out.text(), row.text) << tool << " " << row.args.substr(0, 200);
    EXPECT_EQ(out.is_error, row.error) << tool << " " << row.args.substr(0, 200);
  }
}

// A JSON array of n pending steps named s0, s1 and so on; n = 0 gives an empty array.
std::string items(size_t n) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i)
    out += std::string(i ? "," : "") + R"({"step":"s)" + std::to_string(i) + R"(","status":"pending"})";
  return out + "]";
}

TEST(PlanTools, UpdatePlanChecksTheChecklistAsShown) {
  const std::string long_step(161, 's');
  // The limits are tested on both sides for the item count, 20 and 21, and just above for the step
  // length, 161 against 160. An empty plan is accepted, but a step that is blank after trimming is
  // not. The error columns count in the arguments as written out again with sorted keys: "status"
  // comes before "step", so the value `done` ends at column 25, and "extra" comes before "plan",
  // so it ends at column 8.
  check("update_plan",
        {
            {R"({"plan":)" + items(20) + "}", "Plan updated", false},
            {R"({"plan":[]})", "Plan updated", false},
            {R"({"plan":)" + items(21) + "}", "ToolCallError: plan has 21 items; maximum is 20", true},
            {R"({"explanation":"\u0001\u0002\t","plan":[{"step":"a","status":"completed"}]})", "Plan updated", false},
            {R"({"explanation":null,"plan":[{"step":"a  \n b","status":"in_progress"}]})", "Plan updated", false},
            {R"({"plan":[{"step":" \t ","status":"pending"}]})",
             "ToolCallError: plan step 0 is empty after trimming control characters", true},
            {R"({"plan":[{"step":")" + long_step + R"(","status":"pending"}]})",
             "ToolCallError: plan step 0 exceeds maximum of 160 characters", true},
            {R"({"plan":[{"step":"a","status":"done"}]})",
             "JsonError: unknown variant `done`, expected one of `pending`, `in_progress`, `completed` at line 1 "
             "column 25",
             true},
            {R"({"plan":[],"extra":1})",
             "JsonError: unknown field `extra`, expected `explanation` or `plan` at line 1 column 8", true},
            {R"({})", "JsonError: missing field `plan` at line 1 column 2", true},
        });
}

TEST(PlanTools, ProposePlanCountsCharactersNotBytes) {
  std::string at_limit;
  // Alternates a one-byte and a two-byte character: 65536 characters in 98304 bytes. A limit
  // counted in bytes would refuse this plan, while the row with one more letter must be refused
  // for its 65537 characters.
  for (int i = 0; i < 65536; ++i) at_limit += i % 2 ? "\xC3\xA9" : "a";
  check("propose_plan",
        {
            {R"({"plan":")" + at_limit + R"("})", "Plan submitted for review", false},
            {R"({"plan":")" + at_limit + R"(b"})", "ToolCallError: proposed plan exceeds maximum of 65536 characters",
             true},
            {R"({"plan":" \n\t \n"})", "ToolCallError: proposed plan is empty", true},
            {R"({"plan":"# Plan\n1. do it"})", "Plan submitted for review", false},
            {R"({"plan":"x","note":1})", "JsonError: unknown field `note`, expected `plan` at line 1 column 7", true},
        });
}

// Answers every question with its first option and keeps what it was asked.
class ScriptedPrompter final : public request_user_input::UserInputPrompter {
 public:
  // The answers are built before the arguments are moved into the record, since the loop still
  // reads the questions. The method is const in the interface, which is why the record and its
  // mutex are mutable.
  dovek_async::Async<PromptResult> request_user_input(RequestUserInputArgs args, CancelToken) const override {
    RequestUserInputResponse response;
    for (const auto& q : args.questions) response.answers[q.id].answers = {q.options.at(0).label};
    std::lock_guard lock(mu_);
    asked_.push_back(std::move(args));
    co_return response;
  }
  // Returns a copy made under the lock, so the test can read it without holding anything.
  std::vector<RequestUserInputArgs> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<RequestUserInputArgs> asked_;
};

// The id and the label go into the JSON text unescaped, so they must not contain quotes or
// backslashes.
std::string question(const std::string& id, const std::string& label = "a") {
  return R"({"id":")" + id + R"(","header":"H","question":"Which?","options":[{"label":")" + label +
         R"(","description":"A"},{"label":"b","description":"B"}]})";
}

TEST(PlanTools, RequestUserInputAnswersAndSendsTheAnswerAsProgress) {
  auto prompter = std::make_shared<ScriptedPrompter>();
  ToolContext ctx;
  ctx.user_input = prompter;
  // The first row asks b before a and gets its answers back in key order. The context is passed as
  // a copy, because a second registry is built from it below.
  check("request_user_input",
        {
            {R"({"questions":[)" + question("b", "yes") + "," + question("a", "no") + "]}",
             R"({"answers":{"a":{"answers":["no"]},"b":{"answers":["yes"]}}})", false},
            {R"({"questions":[)" + question("a") + "]," + R"("autoResolutionMs":1000})",
             R"({"answers":{"a":{"answers":["a"]}}})", false},
            {R"({"questions":[)" + question("a") + "]," + R"("autoResolutionMs":900000})",
             R"({"answers":{"a":{"answers":["a"]}}})", false},
            {R"({"questions":[)" + question("a") + "," + question("a") + "]}",
             "ToolCallError: request_user_input question id `a` is duplicated", true},
        },
        ctx);
  auto asked = prompter->asked();
  // Four calls but three records: the duplicated id is refused before the prompter is asked.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].questions.at(0).id, "b");
  // The wait is held within a range: 1000 was raised to 60000, and below 900000 was lowered to
  // 240000.
  EXPECT_EQ(asked[1].auto_resolution_ms, 60000u);
  EXPECT_EQ(asked[2].auto_resolution_ms, 240000u);

  // The chunk is the answer text, bounded like every chunk; the result keeps it whole.
  auto r = dispatch_testing::registry(ctx);
  // With ids of 25 to 28 characters and three labels of 80, the answer comes to nearly 400 bytes.
  const std::string label(80, 'l');
  auto [tx, rx] = ToolChunkTx::channel();
  auto out = dispatch_testing::dispatch(
      r, "c2", "request_user_input",
      json(R"({"questions":[)" + question("one_question_id_that_is_long", label) + "," +
           question("two_question_id_that_is_long", label) + "," + question("three_question_id_is_long", label) + "]}"),
      tx);
  ASSERT_FALSE(out.is_error) << out.text();
  auto chunk = rx.try_recv();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(*chunk, dovek_execution_contracts::progress::bound_chunk(out.text()));
  // One call sends one chunk, so the channel is empty again before the next call uses it.
  EXPECT_FALSE(rx.try_recv());

  auto small =
      dispatch_testing::dispatch(r, "c3", "request_user_input", json(R"({"questions":[)" + question("a") + "]}"), tx);
  // A short answer arrives as a chunk unchanged.
  EXPECT_EQ(rx.try_recv(), small.text());
}

// Waits for the call's cancellation and reports it; tells the test once it waits.
class WaitingPrompter final : public request_user_input::UserInputPrompter {
 public:
  dovek_async::Async<PromptResult> request_user_input(RequestUserInputArgs, CancelToken cancel) const override {
    // Signalled before the coroutine suspends, as nothing after the wait would run until the
    // cancellation came. A promise can be set only once, so one prompter serves a single call.
    waiting_.set_value();
    co_await cancel.cancelled();
    co_return std::unexpected(RequestUserInputPromptError::Cancelled);
  }
  mutable std::promise<void> waiting_;
};

TEST(PlanTools, RequestUserInputCancelledWhileWaiting) {
  auto prompter = std::make_shared<WaitingPrompter>();
  auto waiting = prompter->waiting_.get_future();
  ToolContext ctx;
  ctx.user_input =
      std::make_shared<request_user_input::SerializedUserInputPrompter>(prompter, approval::ApprovalGate());
  // Copied before the context is moved into the registry; cancelling this copy reaches the call.
  CancelToken cancel = ctx.cancel;
  auto r = dispatch_testing::registry(std::move(ctx));
  // The dispatch below blocks the test's thread until the call ends, so the cancellation has to
  // come from another one. It waits for the prompter's signal, so that a prompt already waiting is
  // cancelled and not a call that has yet to begin.
  auto canceller = dovek_async::spawn_thread("canceller", [&](std::stop_token) {
    waiting.wait();
    cancel.cancel();
  });
  auto [tx, rx] = ToolChunkTx::channel();
  auto out =
      dispatch_testing::dispatch(r, "c1", "request_user_input", json(R"({"questions":[)" + question("a") + "]}"), tx);
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.text(), "ToolCallError: request_user_input was cancelled before receiving a response");
  // A cancelled prompt has no answer, so no progress is sent either.
  EXPECT_FALSE(rx.try_recv());
  // The thread refers to locals of this test, so it has to end before they do.
  canceller.join();
}

}  // namespace
}  // namespace dovek_tools::registry
