/*
 * Drives the driver against fake agents that follow a written scenario, one per kind.
 * Fixture::open registers the scenario, launches the agent and wraps it; the test then runs
 * operations in the order of the scenario's lines, stops the driver and checks that the agent
 * noted no failures. Some Claude Code tests plant a running turn in the agent's state by hand
 * instead of starting one. The last two tests need no agent: they hold the blocking pool and check
 * that file lookups wait for it while the loop keeps turning.
 */
#include "harness/driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/awaitable.h"
#include "async/loop.h"
#include "async/runtime.h"
#include "async/task.h"
#include "formats/json_value.h"
#include "harness/claude.h"
#include "harness/codex.h"
#include "harness/fake_agent_testing.h"
#include "harness/pi.h"
#include "testing/block_on.h"
#include "testing/held_pool.h"
#include "testing/temp_home.h"

namespace dovek_harness {

namespace {

using dovek_formats::json::Array;
using dovek_formats::json::Object;
using dovek_formats::json::Value;
using dovek_harness::Error;
using dovek_harness::driver::Driver;
using dovek_harness::permissions::PermissionMode;
using dovek_harness::prompt_catalog::Catalog;
using Kind = Error::Kind;
namespace ev = dovek_harness::event;
using dovek_harness::agent_testing::kCodexOpening;
using dovek_harness::agent_testing::kPiOpening;

// Each model is searched for "input" first, as a caller would do, so the rows cover both the
// lookup and the check. In the last row the model is itself an array, and the lookup must still
// lead to false.
TEST(PiModelImages, InputKindsOfTheModelObject) {
  const struct {
    const char* name;
    Value model;
    bool images;
  } cases[] = {
      {"text and image", Object{{"id", "p/m"}, {"input", Array{"text", "image"}}}, true},
      {"image after another kind", Object{{"input", Array{1, "image"}}}, true},
      {"text only", Object{{"input", Array{"text"}}}, false},
      {"input missing", Object{{"id", "p/m"}}, false},
      {"input not an array", Object{{"input", "image"}}, false},
      {"input an object", Object{{"input", Object{{"image", true}}}}, false},
      {"input null", Object{{"input", nullptr}}, false},
      {"input empty", Object{{"input", Array{}}}, false},
      {"upper case", Object{{"input", Array{"IMAGE"}}}, false},
      {"trailing space", Object{{"input", Array{"image "}}}, false},
      {"nested array", Object{{"input", Array{Array{"image"}}}}, false},
      {"model not an object", Array{"image"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dovek_harness::driver::input_has_image(c.model.find("input")), c.images) << c.name;
  }
  // The null pointer is also passed directly, so this case does not depend on what find returns
  // for a missing member.
  EXPECT_FALSE(dovek_harness::driver::input_has_image(nullptr));
}

// `response` is pasted in as raw JSON and must be one complete value: claude_reply("{}") ends in
// "response":{}}} and a newline. `$ID` is passed on as text, not filled in here.
std::string claude_reply(const std::string& response) {
  return "write {\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"$ID\","
         "\"response\":" +
         response + "}}\n";
}
// Two exchanges, initialize and then get_settings, which must come before any line a test adds.
// Their values return in the checks below: mode "default" is expected as Ask, the applied model as
// "B", and the commands x and y in the catalog.
const std::string kClaudeOpening =
    "expect {\"type\":\"control_request\",\"request\":{\"subtype\":\"initialize\"}}\n" +
    claude_reply(R"({"current_permission_mode":"default","commands":[{"name":"x"},{"name":"y"}]})") +
    "expect {\"type\":\"control_request\",\"request\":{\"subtype\":\"get_settings\"}}\n" +
    claude_reply(
        R"({"effective":{"env":{"CLAUDE_CODE_DISABLE_BACKGROUND_TASKS":"1","CLAUDE_CODE_DISABLE_CRON":"1","CLAUDE_BASH_MAINTAIN_PROJECT_WORKING_DIR":"1"}},"applied":{"model":"B"}})");
// A fragment, not a whole object: it starts at a key and is spliced between "request_id" and
// "subtype" in the expected replies.
const std::string kDeny =
    R"("response":{"behavior":"deny","interrupt":true,"message":"Dovek declined this native request"})";

struct Fixture : dovek_harness::agent_testing::AgentsFixture {
  // The agent started on its scenario, behind a driver.
  std::shared_ptr<Driver> open(const char* agent, const std::string& scenario) {
    // The scenario has to be in place before the launch, because the agent's opening exchange is
    // already part of it.
    agents.scenario(agent, scenario);
    const std::string name = agent;
    // Generic because each launch gives a pointer to a different agent class, and the matching
    // Driver constructor is picked by that type. ADD_FAILURE does not leave the function, so a
    // failed launch gives null and each test asserts on `d` before using it.
    auto driven = [](auto launched) -> std::shared_ptr<Driver> {
      if (!launched) ADD_FAILURE() << launched.error().text();
      return launched ? std::make_shared<Driver>(std::move(*launched)) : nullptr;
    };
    // Any name other than "codex" and "pi" launches Claude Code, so a misspelt name would not be
    // reported here.
    if (name == "codex") return driven(launch_codex());
    if (name == "pi") return driven(launch_pi());
    return driven(launch_claude());
  }
  // Blocks the test's thread until the shutdown has completed, so the checks after it see a driver
  // that has finished stopping.
  void stop(Driver& d) { dovek_async::block_on(rt.executor(), d.shutdown()); }
};

TEST(Driver, CodexForwardsToItsThread) {
  Fixture f;
  const std::string work = f.agents.work().string();
  // The ids 7 and "s" must come back as a number and a string, which shows that a request id keeps
  // its JSON type. The work folder stands both in the request's "cwds" and in the reply's "cwd".
  auto d = f.open("codex", kCodexOpening +
                               "exact {\"error\":{\"code\":-32601,\"message\":\"This interaction is not supported by "
                               "Dovek\"},\"id\":7}\n"
                               "exact {\"error\":{\"code\":-32601,\"message\":\"This interaction is not supported by "
                               "Dovek\"},\"id\":\"s\"}\n"
                               "expect {\"method\":\"skills/list\",\"params\":{\"cwds\":[\"" +
                               work +
                               "\"]}}\n"
                               "write {\"id\":\"$ID\",\"result\":{\"data\":[{\"cwd\":\"" +
                               work +
                               "\",\"skills\":[{\"name\":\"tidy\",\"description\":\"T\",\"enabled\":true}]}]}}\n"
                               "exact {\"id\":\"q\",\"result\":{\"answers\":{\"a\":{\"answers\":[\"x\",\"y\"]}}}}\n"
                               "end\n");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind(), dovek_harness::ExternalAgent::Codex);
  ASSERT_NE(d->codex(), nullptr);
  EXPECT_EQ(d->pi(), nullptr);
  EXPECT_EQ(d->model(), "m");
  EXPECT_EQ(d->permission(), PermissionMode::Ask);
  // From here on the calls follow the order of the scenario's lines; swapping two of them would
  // send the agent a line it does not expect.
  ASSERT_TRUE(f.run(d->respond(Value(7))));
  ASSERT_TRUE(f.run(d->respond(Value("s"))));
  auto prompts = f.run(d->list_prompts());
  // The text after << is evaluated only when the assertion fails, so error() is never called on a
  // result that holds a value.
  ASSERT_TRUE(prompts) << prompts.error().text()
                       << f.agents.noted(d->kind() == dovek_harness::ExternalAgent::Codex ? "codex"
                                         : d->pi()                                        ? "pi"
                                                                                          : "claude",
                                         "failures");
  // The skill "tidy" is offered under "$tidy", while Pi and Claude Code entries below get a slash.
  EXPECT_EQ(*prompts, (Catalog{{"tidy", "T", "$tidy", true}}));
  // One question with two labels, which goes out under the request's own id "q".
  ASSERT_TRUE(f.run(d->answer(Value("q"), {{"a", {"x", "y"}}})));
  f.stop(*d);
  // Read after the stop, so that whatever the agent noted up to its end is counted.
  EXPECT_EQ(f.agents.noted("codex", "failures"), "");
  EXPECT_TRUE(f.stopped("codex"));
}

TEST(Driver, PiIsFullAccessAndNeverApproves) {
  Fixture f;
  // Neither the mode changes nor the approval send anything: the cancel is the next line Pi reads.
  auto d = f.open("pi", kPiOpening +
                            "exact {\"cancelled\":true,\"id\":\"r1\",\"type\":\"extension_ui_response\"}\n"
                            "exact {\"cancelled\":true,\"id\":3,\"type\":\"extension_ui_response\"}\n"
                            "expect {\"type\":\"get_commands\"}\n"
                            "write {\"type\":\"response\",\"command\":\"get_commands\",\"id\":\"$ID\",\"success\":true,"
                            "\"data\":{\"commands\":[{\"name\":\"fix\",\"description\":\"F\"}]}}\n"
                            "end\n");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind(), dovek_harness::ExternalAgent::Pi);
  ASSERT_NE(d->pi(), nullptr);
  EXPECT_EQ(d->model(), "p/m");
  EXPECT_EQ(d->permission(), PermissionMode::FullAccess);
  ASSERT_TRUE(f.run(d->set_permission_mode(PermissionMode::FullAccess)));
  // Both refusals come from the driver itself, and the permission read afterwards must still be
  // full access.
  for (auto mode : {PermissionMode::Ask, PermissionMode::Auto}) {
    auto refused = f.run(d->set_permission_mode(mode));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Kind::PermissionNotApplied);
  }
  EXPECT_EQ(d->permission(), PermissionMode::FullAccess);
  // Even a granting answer is refused. "r0" stands in no scenario line, so sending it would upset
  // the script.
  auto approved = f.run(d->approve(Value("r0"), true));
  ASSERT_FALSE(approved);
  EXPECT_EQ(approved.error().kind(), Kind::InvalidFrame);
  ASSERT_TRUE(f.run(d->respond(Value("r1"))));
  ASSERT_TRUE(f.run(d->respond(Value(3))));
  auto prompts = f.run(d->list_prompts());
  ASSERT_TRUE(prompts) << prompts.error().text()
                       << f.agents.noted(d->kind() == dovek_harness::ExternalAgent::Codex ? "codex"
                                         : d->pi()                                        ? "pi"
                                                                                          : "claude",
                                         "failures");
  // Pi's commands carry false in the last field, unlike the Codex skill above.
  EXPECT_EQ(*prompts, (Catalog{{"fix", "F", "/fix", false}}));
  f.stop(*d);
  EXPECT_EQ(f.agents.noted("pi", "failures"), "");
  EXPECT_TRUE(f.stopped("pi"));
}

TEST(Driver, ClaudeDeclinesWithARefusalThatInterruptsTheTurn) {
  Fixture f;
  // After the opening the scenario holds one skills request and two refusals, "free" and "d1"; the
  // numeric id tried between them has no line, since it must not be sent.
  auto d =
      f.open("claude", kClaudeOpening +
                           "expect {\"type\":\"control_request\",\"request\":{\"subtype\":\"get_skills_dialog\"}}\n" +
                           claude_reply(R"({"skills":[{"name":"y"}]})") +
                           "exact {\"type\":\"control_response\",\"response\":{\"request_id\":\"free\"," + kDeny +
                           ",\"subtype\":\"success\"}}\n"
                           "exact {\"type\":\"control_response\",\"response\":{\"request_id\":\"d1\"," +
                           kDeny + ",\"subtype\":\"success\"}}\n" + "end\n");
  ASSERT_TRUE(d);
  auto* c = d->claude();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(d->kind(), dovek_harness::ExternalAgent::Claude);
  EXPECT_EQ(d->model(), "B");
  EXPECT_EQ(d->permission(), PermissionMode::Ask);
  auto prompts = f.run(d->list_prompts());
  ASSERT_TRUE(prompts) << prompts.error().text()
                       << f.agents.noted(d->kind() == dovek_harness::ExternalAgent::Codex ? "codex"
                                         : d->pi()                                        ? "pi"
                                                                                          : "claude",
                                         "failures");
  // The opening named x and y, and the skills reply names only y, so only y is marked true.
  // Neither has a description, which gives an empty string.
  EXPECT_EQ(*prompts, (Catalog{{"x", "", "/x", false}, {"y", "", "/y", true}}));
  // Claude Code's request ids must be strings: 5 ends in InvalidFrame, although Codex and Pi
  // accept numbers.
  auto numeric = f.run(d->respond(Value(5)));
  ASSERT_FALSE(numeric);
  EXPECT_EQ(numeric.error().kind(), Kind::InvalidFrame);
  ASSERT_TRUE(f.run(d->respond(Value("free")))) << "no dialog under that id: still refused";
  // A turn and a dialog are planted directly, so the decline has something to close and to mark
  // without a real prompt being run.
  c->turn_state().active.emplace(dovek_harness::claude::Active{.prompt_id = "P"});
  c->turn_state().dialogs.emplace("d1", dovek_harness::claude::interactions::Dialog{});
  ASSERT_TRUE(f.run(d->respond(Value("d1"))));
  // Declining a known dialog does more than reply: it removes the entry and marks the turn as
  // interrupted, in keeping with the "interrupt":true in kDeny.
  EXPECT_TRUE(c->turn_state().dialogs.empty());
  EXPECT_TRUE(c->turn_state().active->interrupted);
  // The turn is over for Dovek; no interrupt goes out at the stop.
  c->turn_state().active.reset();
  f.stop(*d);
  EXPECT_EQ(f.agents.noted("claude", "failures"), "");
  EXPECT_TRUE(f.stopped("claude"));
}

TEST(Driver, ClaudeShutdownInterruptsTheRunningTurnOnceWhateverItGives) {
  // The two answers differ only in whether the interrupt succeeds; the agent must be stopped in
  // both.
  const struct {
    const char* name;
    std::string answer;
  } cases[] = {
      {"granted", claude_reply("{}")},
      {"refused",
       "write {\"type\":\"control_response\",\"response\":{\"subtype\":\"error\",\"request_id\":\"$ID\"}}\n"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so that one case's scenario and noted failures do not reach the
    // next.
    Fixture f;
    // One interrupt and then the end: a second interrupt would find no line waiting for it.
    auto d = f.open("claude", kClaudeOpening +
                                  "expect {\"type\":\"control_request\",\"request\":{\"subtype\":\"interrupt\","
                                  "\"cancel_queued\":true}}\n" +
                                  c.answer + "end\n");
    ASSERT_TRUE(d) << c.name;
    // Shutdown interrupts only when a turn is active, so without this the expected request would
    // never be sent.
    d->claude()->turn_state().active.emplace(dovek_harness::claude::Active{.prompt_id = "P"});
    f.stop(*d);
    EXPECT_EQ(f.agents.noted("claude", "failures"), "") << c.name;
    EXPECT_TRUE(f.stopped("claude")) << c.name;
  }
}

// The kind of a start's failure, none when it started; `done` set once it has ended.
template <class T>
[[nodiscard]] dovek_async::Async<std::optional<Kind>> failure_of(dovek_async::Async<std::expected<T, Error>> start,
                                                                 std::atomic<bool>* done) {
  // Keeping just the error's kind lets launches with different result types share one return type.
  // The flag is set after the start has ended, whether well or badly, so a test can watch it
  // without waiting on the task.
  auto started = co_await std::move(start);
  *done = true;
  if (started) co_return std::nullopt;
  co_return started.error().kind();
}

// Each driver looks its program up along the PATH, and its folder in the file system, on the
// blocking pool: while the pool is busy the loop goes on, and a program missing from the PATH is
// reported once the pool is free.
TEST(Drivers, LookTheirProgramUpOnTheBlockingPool) {
  dovek_testing::TempDir dir;
  // PATH names a folder that is never created, so the lookup fails and no program is started,
  // whatever is installed on the machine.
  const dovek_env::Environment env({{"PATH", (dir.path() / "nothing").string()}}, dir.path());
  using Start = std::function<dovek_async::Async<std::optional<Kind>>(dovek_async::Executor, std::atomic<bool>*)>;
  struct Case {
    const char* name;
    Start start;
    Kind missing;
  };
  // The lambdas capture `env` and `dir` by reference; both are declared earlier and outlive every
  // start made in the loop below.
  const Case cases[] = {
      {"codex",
       [&](auto ex, auto* done) {
         return failure_of(dovek_harness::codex::Codex::launch(ex, env, dir.path(), std::nullopt, std::nullopt,
                                                               PermissionMode::Ask, "1"),
                           done);
       },
       Kind::CodexMissing},
      {"claude",
       [&](auto ex, auto* done) {
         return failure_of(dovek_harness::claude::Claude::launch(ex, env, dir.path(), std::nullopt, std::nullopt,
                                                                 PermissionMode::Ask),
                           done);
       },
       Kind::ClaudeMissing},
      {"pi",
       [&](auto ex, auto* done) {
         return failure_of(dovek_harness::pi::Pi::launch(ex, env, dir.path(), std::nullopt, std::nullopt), done);
       },
       Kind::PiMissing},
  };
  for (const auto& c : cases) {
    dovek_async::Runtime rt(1, 1);
    // Declared before the task that writes through its address, so it is still there when the task
    // ends.
    std::atomic<bool> done{false};
    // The pool is held before the start is spawned; otherwise the lookup could finish before the
    // check and prove nothing.
    dovek_testing::HeldPool pool(rt);
    auto starting = dovek_async::spawn(rt.executor(), c.start(rt.executor(), &done));
    // A lookup made on the loop itself would have set `done` within these turns, so false shows
    // that the start is waiting for the pool.
    EXPECT_FALSE(dovek_testing::done_after_turns(rt.loop(0), done)) << c.name << " looked on the loop";
    // Must come before wait(), which would otherwise block on a lookup that cannot run.
    pool.release();
    // A start that succeeded gives an empty optional, which equals no kind and so fails here as
    // well.
    EXPECT_EQ(starting.wait(), c.missing) << c.name;
  }
}

// A Claude Code fork finds the prompt in the saved history on the blocking pool: while the pool is
// busy the loop goes on, and a history it cannot find is reported once the pool is free.
TEST(Drivers, AClaudeForkReadsItsHistoryOnTheBlockingPool) {
  dovek_testing::TempDir dir;
  // PATH leads nowhere in this test too, yet the kind expected at the end is ClaudeHistoryChanged
  // and not ClaudeMissing, so the history has to be checked before the program is needed.
  const dovek_env::Environment env({{"PATH", (dir.path() / "nothing").string()}}, dir.path());
  dovek_async::Runtime rt(1, 1);
  std::atomic<bool> done{false};
  dovek_testing::HeldPool pool(rt);
  // The temporary folder is new and holds no saved history, so neither the session id nor the
  // prompt "hello" can be found.
  auto forking = dovek_async::spawn(
      rt.executor(), failure_of(dovek_harness::claude::Claude::fork(rt.executor(), env, dir.path(),
                                                                    "0a1b2c3d-0000-4000-8000-00000000000b", "hello",
                                                                    "B", PermissionMode::Ask),
                                &done));
  EXPECT_FALSE(dovek_testing::done_after_turns(rt.loop(0), done)) << "read on the loop";
  pool.release();
  EXPECT_EQ(forking.wait(), Kind::ClaudeHistoryChanged);
}

}  // namespace

}  // namespace dovek_harness
