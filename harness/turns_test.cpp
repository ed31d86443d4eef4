/*
 * Drives the start, steer and interrupt calls of the Codex, Pi and Claude clients against scripted
 * fake agents, checking what goes over the wire as well as the state the clients keep. A test
 * hands the fixture a script, launches the client, makes its calls through `f.run`, reads
 * `f.failures` for mismatches and shuts the connection down. Scripts are consumed in order, so
 * their lines and request ids must follow the calls exactly, counting on from the opening. Where a
 * turn has to be further along, the tests write to the client's turn state themselves instead of
 * scripting agent events.
 */
#include <gtest/gtest.h>

#include <string>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "formats/uuid.h"
#include "harness/claude.h"
#include "harness/codex.h"
#include "harness/fake_agent_testing.h"
#include "harness/pi.h"
#include "testing/block_on.h"

namespace dovek_harness {

namespace {

using dovek_harness::Error;
using dovek_harness::input::Image;
using dovek_harness::input::Input;
using dovek_harness::permissions::PermissionMode;
using Kind = Error::Kind;
using dovek_harness::agent_testing::kCodexOpening;
using dovek_harness::agent_testing::kPiOpening;
using Json = dovek_formats::json::Value;

using Fixture = dovek_harness::agent_testing::AgentsFixture;

// The start of Claude Code's scenario: its answers to what its launch asks (the permission mode
// and the settings policy).
const std::string kClaudeOpening =
    "read\nwrite "
    "{\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"1\",\"response\":"
    "{\"current_permission_mode\":\"default\"}}}\n"
    "read\nwrite "
    "{\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"2\",\"response\":"
    R"({"effective":{"env":{"CLAUDE_CODE_DISABLE_BACKGROUND_TASKS":"1","CLAUDE_CODE_DISABLE_CRON":"1","CLAUDE_BASH_MAINTAIN_PROJECT_WORKING_DIR":"1"}},"applied":{"model":"B"}})"
    "}}\n";

// The result of `Input::make` is dereferenced unchecked, so pass text and images that it accepts.
Input input(std::string text, std::vector<Image> images = {}) {
  return *Input::make(std::move(text), std::move(images));
}

TEST(TurnStart, CodexSendsTheInputWithTheSkillsItMentions) {
  // Words are split at whitespace, U+3000 included, and count when they begin with `$`. Here
  // `$tidy` gives "tidy", `$tidy,` keeps its comma as a name of its own, the repeated `$tidy` is
  // dropped, a lone `$` gives the empty name, and `x$no` gives nothing because its `$` is not at
  // the front.
  EXPECT_EQ(dovek_harness::codex::mentioned_skills("use $tidy and $tidy, $tidy\u3000$ x$no"),
            (std::vector<std::string>{"tidy", "tidy,", ""}));
  Fixture f;
  const std::string work = f.agents.work().string();
  // The first input mentions "tidy," and "tidy"; just the second is a listed skill, so one skill
  // item is sent, with the path of the first of the two entries named "tidy". The image bytes
  // "abc" travel as base64 "YWJj" in a data URL. The ids show when skills are looked up: 3 is the
  // listing for the first turn, while the steer (5) and the plain turn (6) go out without one, and
  // the steer carries its `$tidy` as text alone.
  f.agents.scenario(
      "codex",
      kCodexOpening + "expect {\"id\":3,\"method\":\"skills/list\",\"params\":{\"cwds\":[\"" + work +
          "\"],\"forceReload\":true}}\n"
          "write {\"id\":3,\"result\":{\"data\":[{\"cwd\":\"" +
          work +
          "\",\"skills\":[{\"name\":\"tidy\",\"path\":\"/s/tidy\","
          "\"enabled\":true},{\"name\":\"tidy\",\"path\":\"/other\",\"enabled\":true},{\"name\":\"fix\",\"path\":\"/s/"
          "fix\","
          "\"enabled\":true}]}]}}\n"
          "exact {\"id\":4,\"method\":\"turn/start\",\"params\":{\"effort\":null,\"input\":[{\"text\":\"use $tidy, "
          "$tidy\","
          "\"type\":\"text\"},{\"type\":\"image\",\"url\":\"data:image/"
          "png;base64,YWJj\"},{\"name\":\"tidy\",\"path\":\"/s/tidy\","
          "\"type\":\"skill\"}],\"model\":\"m\",\"threadId\":\"T\"}}\n"
          "write {\"id\":4,\"result\":{\"turn\":{\"id\":\"turn-1\",\"status\":\"inProgress\"}}}\n"
          "exact "
          "{\"id\":5,\"method\":\"turn/"
          "steer\",\"params\":{\"clientUserMessageId\":\"in-1\",\"expectedTurnId\":\"turn-1\","
          "\"input\":[{\"text\":\"more $tidy\",\"type\":\"text\"}],\"threadId\":\"T\"}}\n"
          "write {\"id\":5,\"result\":{}}\n"
          "exact "
          "{\"id\":6,\"method\":\"turn/"
          "start\",\"params\":{\"effort\":null,\"input\":[{\"text\":\"plain\",\"type\":\"text\"}],"
          "\"model\":\"m\",\"threadId\":\"T\"}}\n"
          "write {\"id\":6,\"result\":{\"turn\":{\"id\":\"turn-2\",\"status\":\"completed\"}}}\n"
          "read\nwrite {\"id\":7,\"result\":{\"turn\":{\"id\":\"turn-3\",\"status\":\"inProgress\"}}}\n");
  auto opened = f.launch_codex();
  ASSERT_TRUE(opened) << opened.error().text();
  auto& codex = **opened;
  auto started = f.run(codex.start_turn(input("use $tidy, $tidy", {Image{"image/png", "abc"}})));
  ASSERT_TRUE(started) << started.error().text() << f.failures("codex");
  EXPECT_EQ(*started, "turn-1");
  ASSERT_TRUE(f.run(codex.steer("turn-1", "in-1", input("more $tidy"))));
  // The reply names turn-2 as already "completed"; a start is accepted with "inProgress", as for
  // turn-1, and this one becomes an invalid frame.
  auto finished = f.run(codex.start_turn(input("plain")));
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().kind(), Kind::InvalidFrame);
  // A start that failed must not leave the client locked, or this next one could not go through.
  auto again = f.run(codex.start_turn(input("the lock is free")));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(f.failures("codex"), "");
  dovek_async::block_on(f.rt.executor(), codex.rpc().shutdown());
}

TEST(TurnStart, PiRegistersTheTurnAndSteersOnlyWhileItRuns) {
  Fixture f;
  // The prompt line leaves out the id, and the steer after it has id 2, the same number the first
  // command gets in the interrupt test, where no prompt is sent. Prompts therefore use up no
  // number of that sequence, and neither do the refused calls below.
  f.agents.scenario("pi",
                    kPiOpening +
                        "expect "
                        "{\"type\":\"prompt\",\"message\":\"hi\",\"images\":[{\"data\":\"YWJj\",\"mimeType\":\"image/"
                        "png\",\"type\":\"image\"}]}\n"
                        "exact {\"id\":\"2\",\"type\":\"steer\",\"message\":\"more\",\"images\":[]}\n"
                        "write {\"type\":\"response\",\"command\":\"steer\",\"id\":\"2\",\"success\":true}\n");
  auto opened = f.launch_pi();
  ASSERT_TRUE(opened) << opened.error().text();
  auto& p = **opened;
  auto turn = f.run(p.start_turn(input("hi", {Image{"image/png", "abc"}})));
  ASSERT_TRUE(turn) << turn.error().text();
  // The prefix takes 8 of the 44 characters, leaving 36, the length of a hyphenated UUID.
  EXPECT_EQ(turn->size(), 44u);
  EXPECT_TRUE(turn->starts_with("pi-turn-"));
  auto second = f.run(p.start_turn(input("again")));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), Kind::TurnActive);
  auto early = f.run(p.steer(*turn, "in-1", input("more")));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind(), Kind::TurnActive) << "before agent_start";
  // Puts the turn in the running phase by hand, since the script sends no agent_start. From here a
  // refusal can no longer come from steering too early.
  p.turn_state().turn->phase = 1;
  // A running turn is not enough: the id has to match it as well.
  auto other = f.run(p.steer("pi-turn-other", "in-1", input("more")));
  ASSERT_FALSE(other);
  ASSERT_TRUE(f.run(p.steer(*turn, "in-1", input("more"))));
  // Exactly one entry, so the two refused steers left nothing behind in the queue.
  ASSERT_EQ(p.turn_state().turn->pending_steers.size(), 1u);
  EXPECT_EQ(p.turn_state().turn->pending_steers.front(), (std::pair<std::string, std::string>{"in-1", "more"}));
  EXPECT_EQ(f.failures("pi"), "");
  dovek_async::block_on(f.rt.executor(), p.rpc().shutdown());
}

TEST(TurnStart, ClaudeCodeSendsUserMessagesAndSteersOnceThePromptStarted) {
  Fixture f;
  // The steer is an ordinary user message that carries the caller's input id as its `uuid` and
  // "now" as its priority. Both lines use `expect` and spell out just some of the fields: the
  // second, for one, gives no role.
  f.agents.scenario(
      "claude",
      kClaudeOpening +
          "expect "
          "{\"type\":\"user\",\"parent_tool_use_id\":null,\"message\":{\"role\":\"user\",\"content\":[{\"text\":\"hi\","
          "\"type\":\"text\"}]}}\n"
          "expect "
          "{\"type\":\"user\",\"uuid\":\"in-1\",\"priority\":\"now\",\"message\":{\"content\":[{\"text\":\"more\","
          "\"type\":\"text\"}]}}\n");
  auto opened = f.launch_claude();
  ASSERT_TRUE(opened) << opened.error().text();
  auto& c = **opened;
  auto turn = f.run(c.start_turn(input("hi")));
  ASSERT_TRUE(turn) << turn.error().text();
  EXPECT_TRUE(dovek_formats::is_canonical_uuid(*turn));
  // Two groups of 8 and 4 hex digits with their hyphens fill indexes 0 to 13, so index 14 is the
  // UUID's version digit; 4 means random.
  EXPECT_EQ((*turn)[14], '4');
  auto second = f.run(c.start_turn(input("again")));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), Kind::TurnActive);
  auto early = f.run(c.steer(*turn, "in-1", input("more")));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind(), Kind::TurnActive) << "before the prompt started";
  // Set by hand in place of an event from the agent. The same steer that was refused a moment ago
  // now goes through.
  c.turn_state().active->prompt_started = true;
  ASSERT_TRUE(f.run(c.steer(*turn, "in-1", input("more"))));
  // The input id stays recorded on the active turn after the message is sent.
  EXPECT_TRUE(c.turn_state().active->steering.contains("in-1"));
  // No turn left but events still waiting: still busy.
  c.turn_state().active.reset();
  c.turn_state().events.emplace_back(dovek_harness::event::TurnFinished{.turn_id = *turn});
  auto waiting = f.run(c.start_turn(input("again")));
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().kind(), Kind::TurnActive);
  EXPECT_EQ(f.failures("claude"), "");
  dovek_async::block_on(f.rt.executor(), c.rpc().shutdown());
}

// A steer finds room for 128 waiting inputs and no more, and none once the turn is marked
// interrupted; neither refusal reaches the agent.
TEST(TurnStart, SteersAreBoundedAndRefusedOnceInterrupted) {
  Fixture f;
  f.agents.scenario("pi", kPiOpening + "end\n");
  f.agents.scenario("claude", kClaudeOpening + "end\n");
  auto pi = f.launch_pi();
  ASSERT_TRUE(pi) << pi.error().text();
  auto claude = f.launch_claude();
  ASSERT_TRUE(claude) << claude.error().text();
  auto& p = **pi;
  auto& c = **claude;
  // Emplacing the records directly gives both clients a turn without sending a prompt. `phase = 1`
  // and `prompt_started = true` make these turns steerable, so a refusal below must come from the
  // bound or the interrupted flag. The references stay valid as long as neither optional is reset
  // or emplaced again.
  auto& record = p.turn_state().turn.emplace(dovek_harness::pi::TurnRecord{.id = "T", .phase = 1});
  auto& active = c.turn_state().active.emplace(dovek_harness::claude::Active{.prompt_id = "P", .prompt_started = true});
  // The ids s0 to s127 are distinct because Claude's side looks them up by id; repeated ids could
  // leave it below 128.
  for (int i = 0; i < 128; ++i) {
    record.pending_steers.emplace_back("s" + std::to_string(i), "x");
    active.steering.insert("s" + std::to_string(i));
  }
  const struct {
    const char* name;
    bool interrupted;
    size_t waiting;
    Kind want;
  } cases[] = {
      {"128 waiting", false, 128, Kind::QueueOverflow},
      {"interrupted", true, 0, Kind::TurnActive},
  };
  // The rows share one pair of records, so their order matters. Claude's set is emptied for the
  // second row and never refilled, which is why the full row comes first. A row with another count
  // would resize Pi's list but leave Claude's set as it was.
  for (const auto& k : cases) {
    record.interrupted = active.interrupted = k.interrupted;
    // Resizing to 128 keeps the list full; resizing to 0 empties it, so the interrupted row cannot
    // be refused for lack of room.
    record.pending_steers.resize(k.waiting);
    if (k.waiting == 0) active.steering.clear();
    auto to_pi = f.run(p.steer("T", "in", input("more")));
    ASSERT_FALSE(to_pi) << k.name;
    EXPECT_EQ(to_pi.error().kind(), k.want) << k.name;
    auto to_claude = f.run(c.steer("P", "in", input("more")));
    ASSERT_FALSE(to_claude) << k.name;
    EXPECT_EQ(to_claude.error().kind(), k.want) << k.name;
  }
  dovek_async::block_on(f.rt.executor(), p.rpc().shutdown());
  dovek_async::block_on(f.rt.executor(), c.rpc().shutdown());
  EXPECT_EQ(f.failures("pi"), "");
  EXPECT_EQ(f.failures("claude"), "");
}

}  // namespace

namespace {

// Codex gets two requests, Pi a sequence of commands. The Codex half has its own scope, so its
// fixture is gone before Pi's is built.
TEST(TurnInterrupt, EachAgentIsAskedToStopInItsOwnTerms) {
  {
    Fixture f;
    // An interrupt stops the turn first and then cleans the thread's background terminals, waiting
    // for each answer. On the second call the first request (id 5) is refused, and the error comes
    // back without a cleanup request.
    f.agents.scenario(
        "codex",
        kCodexOpening +
            "exact {\"id\":3,\"method\":\"turn/interrupt\",\"params\":{\"threadId\":\"T\",\"turnId\":\"turn-1\"}}\n"
            "write {\"id\":3,\"result\":{}}\n"
            "exact {\"id\":4,\"method\":\"thread/backgroundTerminals/clean\",\"params\":{\"threadId\":\"T\"}}\n"
            "write {\"id\":4,\"result\":{}}\n"
            "read\nwrite {\"id\":5,\"error\":{\"code\":-32602}}\n");
    auto codex = f.launch_codex();
    ASSERT_TRUE(codex) << codex.error().text();
    ASSERT_TRUE(f.run((*codex)->interrupt("turn-1")));
    auto refused = f.run((*codex)->interrupt("turn-1"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Codex rejected the request (code -32602)");
    EXPECT_EQ(f.failures("codex"), "");
    dovek_async::block_on(f.rt.executor(), (*codex)->rpc().shutdown());
  }
  Fixture f;
  // The order is fixed: the queue is cleared, the open dialog is cancelled, and then the abort
  // goes out. The dialog answer reuses the dialog's own id "d" and takes no number, so the abort
  // has id 3.
  f.agents.scenario("pi",
                    kPiOpening +
                        "exact {\"id\":\"2\",\"type\":\"clear_queue\"}\n"
                        "write {\"type\":\"response\",\"command\":\"clear_queue\",\"id\":\"2\",\"success\":true}\n"
                        "exact {\"type\":\"extension_ui_response\",\"id\":\"d\",\"cancelled\":true}\n"
                        "exact {\"id\":\"3\",\"type\":\"abort\"}\n"
                        "write {\"type\":\"response\",\"command\":\"abort\",\"id\":\"3\",\"success\":true}\n"
                        "exact {\"type\":\"marker\"}\n");
  auto opened = f.launch_pi();
  ASSERT_TRUE(opened) << opened.error().text();
  auto& p = **opened;
  // The deadline starts out at the present moment, so the check below can pass only if the
  // interrupt moves it.
  p.turn_state().turn.emplace(
      dovek_harness::pi::TurnRecord{.id = "pi-turn-1", .deadline = std::chrono::steady_clock::now()});
  p.turn_state().dialogs.emplace("d", dovek_harness::pi::Confirm{});
  // Unlike a steer, an interrupt for some other turn succeeds. That it sent nothing shows in the
  // script, where the next call still gets id 2.
  ASSERT_TRUE(f.run(p.interrupt("pi-turn-other")));  // nothing sent
  ASSERT_TRUE(f.run(p.interrupt("pi-turn-1")));
  EXPECT_TRUE(p.turn_state().turn->interrupted);
  EXPECT_TRUE(p.turn_state().dialogs.empty());
  EXPECT_GT(p.turn_state().turn->deadline, std::chrono::steady_clock::now() + std::chrono::seconds(25));
  // A steerable phase, so that the refusal comes from the interrupted flag.
  p.turn_state().turn->phase = 1;
  auto steer = f.run(p.steer("pi-turn-1", "in", input("x")));
  ASSERT_FALSE(steer);
  EXPECT_EQ(steer.error().kind(), Kind::TurnActive) << "an interrupted turn takes no steering";
  // The script wants the marker straight after the abort; a steer that had been written in spite
  // of its refusal would stand between them.
  ASSERT_TRUE(f.run(p.rpc().send(dovek_formats::json::Object{{"type", "marker"}})));
  dovek_async::block_on(f.rt.executor(), p.rpc().shutdown());
  EXPECT_EQ(f.failures("pi"), "");
}

}  // namespace

}  // namespace dovek_harness
