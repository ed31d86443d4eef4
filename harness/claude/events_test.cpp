/*
 * Checks the event stream end to end: a fake agent plays a script of frames, a real Claude is
 * launched against it, and the results of next_event are compared with expected values. Most tests
 * go through play, which puts an active turn in place, releases the script with a "go" message and
 * renders events as text lines. The folder and turn signal tests do these steps themselves,
 * because they need another folder or another way to drive the loop. In each, the turn must be set
 * before "go", or frames could arrive with no turn to belong to.
 */
#include "harness/claude/events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "async/awaitable.h"
#include "async/channel.h"
#include "async/runtime.h"
#include "harness/claude.h"
#include "harness/event_testing.h"
#include "harness/fake_agent_testing.h"
#include "testing/block_on.h"

namespace dovek_harness::claude {

namespace {

using dovek_harness::agent_testing::show;
using dovek_harness::claude::Claude;
using Json = dovek_formats::json::Value;
namespace claude = dovek_harness::claude;

// A fragment without outer braces, so that it can be combined with different "applied" models. A
// case with model "C" then differs from the good reply in the model alone.
const std::string kPolicy =
    R"("effective":{"env":{"CLAUDE_CODE_DISABLE_BACKGROUND_TASKS":"1","CLAUDE_CODE_DISABLE_CRON":"1","CLAUDE_BASH_MAINTAIN_PROJECT_WORKING_DIR":"1"}})";
// Builds one script line that answers a control request. $ID takes the place of the request's id,
// which the script cannot know beforehand, so a "read" or "expect" has to come before it.
std::string reply(const std::string& response) {
  return "write "
         "{\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"$ID\",\"response\":" +
         response + "}}\n";
}
// The good settings answer, used at launch and again when a result is settled. Its model "B" is
// the one the init message and the final settings check are compared with.
const std::string kSettings = reply("{" + kPolicy + R"(,"applied":{"model":"B"}})");
std::string w(const std::string& json) { return "write " + json + "\n"; }

// The events of turn P (or of no turn) as text, until the first error or the turn's end.
std::vector<std::string> play(const std::string& lines, bool turn = true,
                              std::chrono::steady_clock::duration deadline = std::chrono::seconds(30)) {
  dovek_async::Runtime rt(2);
  dovek_harness::agent_testing::FakeAgents agents;
  // Made canonical because the script reports this path as the agent's folder and the output is
  // searched for it; a symlink in the temporary path would otherwise give two spellings.
  const std::string cwd = std::filesystem::canonical(agents.work()).string();
  std::string script = lines;
  for (size_t at = script.find("CWD"); at != std::string::npos; at = script.find("CWD", at)) script.replace(at, 3, cwd);
  // The first two reads take the requests made during launch, answered with the permission mode
  // and the settings. The "expect" then holds the script back until the test has prepared its
  // turn.
  agents.scenario("claude", "read\n" + reply(R"({"current_permission_mode":"default"})") + "read\n" + kSettings +
                                "expect {\"type\":\"go\"}\n" + script);
  auto opened = dovek_testing::block_on_value(
      rt.executor(), Claude::launch(rt.executor(), agents.env(), agents.work(), std::nullopt, std::nullopt,
                                    dovek_harness::permissions::PermissionMode::Ask));
  EXPECT_TRUE(opened) << opened.error().text();
  if (!opened) return {};
  Claude& c = **opened;
  // Without a turn the state stays empty, which is how the cases about unrequested work are set
  // up.
  if (turn) {
    c.turn_state().active.emplace(
        claude::Active{.prompt_id = "P", .deadline = std::chrono::steady_clock::now() + deadline});
    // Makes "S" a steering input already sent, so a script can report it started. Scripts that do
    // not mention it are unaffected.
    c.turn_state().active->steering.insert("S");
  }
  EXPECT_TRUE(dovek_testing::block_on_value(rt.executor(), c.rpc().send(dovek_formats::json::Object{{"type", "go"}})));
  std::vector<std::string> out;
  // A bound against an endless stream. The longest expected list here has 134 entries, well below
  // 300.
  for (int i = 0; i < 300; ++i) {
    auto e = dovek_testing::block_on_value(rt.executor(), claude::events::next_event(c));
    if (!e) {
      out.push_back("error " + e.error().text());
      break;
    }
    std::string shown = show(*e);
    // Turns the real folder back into "CWD", so expected lines do not depend on the temporary
    // path.
    for (size_t at = shown.find(cwd); at != std::string::npos; at = shown.find(cwd, at))
      shown.replace(at, cwd.size(), "CWD");
    out.push_back(shown);
    // The script has nothing more to say after the turn's end, so another call would wait for a
    // frame that does not come.
    if (std::holds_alternative<dovek_harness::event::TurnFinished>(*e)) break;
  }
  // Catches a script that went wrong on the agent's side, such as an unmet "expect", which the
  // event list alone might not show.
  EXPECT_EQ(agents.noted("claude", "failures"), "");
  dovek_async::block_on(rt.executor(), c.rpc().shutdown());
  return out;
}

const std::string kStarted = w(R"({"type":"command_lifecycle","state":"started","command_uuid":"P"})");
// The result alone does not finish the turn: result_message asks for the settings again and waits.
// The script therefore expects that request and answers it, and TurnFinished follows.
const std::string kSettled =
    w(R"({"type":"result","subtype":"success","terminal_reason":"completed","is_error":false,"user_message_uuid":"P","queued_turn_count":0})") +
    "expect {\"request\":{\"subtype\":\"get_settings\"}}\n" + kSettings;

// One turn that touches the main message types. The init message precedes the prompt's start,
// which is allowed for system messages, and names the folder with a trailing slash that must not
// count as a change.
TEST(ClaudeEvents, ATurnFromItsPromptToItsResult) {
  auto got = play(
      w(R"({"type":"system","subtype":"init","model":"B","permissionMode":"default","cwd":"CWD/"})") + kStarted +
      w(R"({"type":"stream_event","event":{"delta":{"type":"text_delta","text":"Hi"}}})") +
      w(R"({"type":"stream_event","event":{"delta":{"type":"thinking_delta","thinking":"hm"}}})") +
      w(R"({"type":"assistant","message":{"content":[{"type":"text","text":"Hi"},{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]}})") +
      w(R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_name":"Bash","tool_use_id":"t1","input":{"command":"ls"}}})") +
      w(R"({"type":"control_request","request_id":"r2","request":{"subtype":"can_use_tool","tool_name":"Edit","input":{"file":"a"}}})") +
      w(R"({"type":"control_request","request_id":"r3","request":{"subtype":"can_use_tool","tool_name":"AskUserQuestion","input":{"questions":[]}}})") +
      w(R"({"type":"control_request","request_id":"r4","request":{"subtype":"hook_callback"}})") +
      w(R"({"type":"control_cancel_request","request_id":"unknown"})") +
      w(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"out"}]}]}})") +
      w(R"({"type":"assistant","parent_tool_use_id":"t9","message":{"content":[]}})") +
      w(R"({"type":"command_lifecycle","state":"started","command_uuid":"S"})") +
      w(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t2","name":"Read"}]}})") +
      w(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t2","is_error":true,"content":"no"}]}})") +
      kSettled);
  // Fewer lines than frames: init, the prompt's start, the cancel of an unknown id and the message
  // with a parent tool use show nothing. The deltas and the first message share P-message-0, and
  // the skipped message does not raise the number, so the next is P-message-1. The empty question
  // list of r3 shows as unsupported, and t2, sent without input, shows null.
  const std::vector<std::string> want = {
      "text P P-message-0 Hi",
      "reasoning P P-message-0 hm",
      "message P P-message-0 Hi",
      R"(tool P P-t1 Bash {"command":"ls"})",
      "approval P P-t1 ls CWD accept,cancel, \"r1\"",
      R"(tool approval P Edit CWD {"file":"a"} "r2")",
      "unsupported [P] \"r3\"",
      "unsupported [P] \"r4\"",
      "done P P-t1 Bash [out] ok",
      "input P S",
      "message P P-message-1 ",
      "tool P P-t2 Read null",
      "done P P-t2 Read [no] failed",
      "finished P 0",
  };
  EXPECT_EQ(got, want);
}

// Each case feeds frames up to a single deviation. Most must end in a certain error; the failed
// assistant message and the steering step cut short show instead what is tolerated and how the
// turn then finishes.
TEST(ClaudeEvents, WhatTheHarnessCannotAccountForEndsTheEvents) {
  const std::string unrequested =
      "error Claude Code started unsupported background work or unrequested input; reopen the saved session";
  const std::string invalid = "error Native agent returned an invalid or oversized protocol frame";
  const std::string changed = "error Claude Code changed its model or permission mode; start a new Dovek session";
  // Left open after the last comma, so each case can add its own is_error and queued_turn_count
  // and close the object.
  const std::string result_head =
      R"({"type":"result","subtype":"success","terminal_reason":"completed","user_message_uuid":"P",)";
  // Events queued by earlier frames come out before the error, since next_event empties the queue
  // before reading on: the open tool case shows its message and tool, then the invalid frame. The
  // failed assistant message is followed by a result that claims success, yet the turn finishes
  // with 2, not 0. In the steering case the aborted result closes tool t as failed and the turn
  // goes on until the result for "S".
  const struct {
    const char* name;
    // Cases that get as far as the settings check need "read" and a settings reply after the
    // result, or the turn would wait for an answer.
    std::string lines;
    // False for the two cases that need a session without an active turn.
    bool turn;
    std::vector<std::string> want;
  } cases[] = {
      {"another session",
       w(R"({"type":"keep_alive","session_id":"other"})"),
       true,
       {"error Claude Code native history is missing or its identity changed; the Dovek transcript remains readable"}},
      {"an assistant message without a turn",
       w(R"({"type":"assistant","message":{"content":[]}})"),
       false,
       {unrequested}},
      {"a control request without a turn",
       w(R"({"type":"control_request","request_id":"r","request":{"subtype":"x"}})"),
       false,
       {unrequested}},
      {"content before the prompt started", w(R"({"type":"assistant","message":{"content":[]}})"), true, {invalid}},
      {"the prompt started twice", kStarted + kStarted, true, {unrequested}},
      {"another model at init",
       w(R"({"type":"system","subtype":"init","model":"C","permissionMode":"default","cwd":"CWD"})"),
       true,
       {changed}},
      {"a background task",
       w(R"({"type":"system","subtype":"task_started","is_backgrounded":true})"),
       true,
       {unrequested}},
      {"background tasks listed",
       w(R"({"type":"system","subtype":"background_tasks_changed","tasks":[1]})"),
       true,
       {unrequested}},
      {"a result for a tool never started",
       kStarted + w(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"x"}]}})"),
       true,
       {unrequested}},
      {"queued turns", kStarted + w(result_head + R"("is_error":false,"queued_turn_count":1})"), true, {unrequested}},
      {"a completed result with a tool open",
       kStarted + w(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","name":"Read"}]}})") +
           w(result_head + R"("is_error":false,"queued_turn_count":0})") + "read\n" + kSettings,
       true,
       {"message P P-message-0 ", "tool P P-t Read null", invalid}},
      {"an applied model changed",
       kStarted + w(result_head + R"("is_error":false,"queued_turn_count":0})") + "read\n" +
           reply("{" + kPolicy + R"(,"applied":{"model":"C"}})"),
       true,
       {changed}},
      {"a failed assistant message",
       kStarted + w(R"({"type":"assistant","error":"overloaded","message":{}})") +
           w(result_head + R"("is_error":false,"queued_turn_count":0})") + "read\n" + kSettings,
       true,
       {"finished P 2"}},
      {"a pending dialog cancelled",
       w(R"({"type":"control_request","request_id":"r","request":{"subtype":"can_use_tool","tool_name":"Edit","input":{}}})") +
           w(R"({"type":"control_cancel_request","request_id":"r"})"),
       true,
       {R"(tool approval P Edit CWD {} "r")",
        "error Claude Code rejected the request; check its native login and configuration"}},
      {"a repeated request id",
       w(R"({"type":"control_request","request_id":"r","request":{"subtype":"can_use_tool","tool_name":"Edit","input":{}}})") +
           w(R"({"type":"control_request","request_id":"r","request":{"subtype":"can_use_tool","tool_name":"Edit","input":{}}})"),
       true,
       {R"(tool approval P Edit CWD {} "r")", invalid}},
      {"a steering step cut short goes on",
       kStarted + w(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","name":"Read"}]}})") +
           w(R"({"type":"result","subtype":"error_during_execution","terminal_reason":"aborted_tools","is_error":false,"user_message_uuid":"P"})") +
           w(R"({"type":"command_lifecycle","state":"started","command_uuid":"S"})") +
           w(R"({"type":"result","subtype":"success","terminal_reason":"completed","is_error":false,"user_message_uuid":"S","queued_turn_count":0})") +
           "read\n" + kSettings,
       true,
       {"message P P-message-0 ", "tool P P-t Read null",
        "done P P-t Read [Native turn ended before this tool returned a result] failed", "input P S", "finished P 0"}},
  };
  // Every case gets a fresh agent and session through play, so no dialog or open tool carries over
  // to the next.
  for (const auto& c : cases) EXPECT_EQ(play(c.lines, c.turn), c.want) << c.name;
}

// Sixteen dialogs wait at most, and 128 tools are open at most: the next one past either ends the
// events, even when it repeats a pending request id; up to the bound all goes on.
TEST(ClaudeEvents, DialogsAndOpenToolsAreBounded) {
  const std::string overflow = "error Native agent output exceeded the bounded event queue";
  const std::string invalid = "error Native agent returned an invalid or oversized protocol frame";
  // Only the request id varies, so two calls with the same id give an exact repeat.
  auto asking = [](const std::string& id) {
    return w(R"({"type":"control_request","request_id":")" + id +
             R"(","request":{"subtype":"can_use_tool","tool_name":"Edit","input":{}}})");
  };
  // Puts `count` tool uses into one assistant message, numbered from `from`: tools(127, 1) starts
  // t127 alone. The split into messages matters, because a message that fails loses all its
  // events.
  auto tools = [](int from, int count) {
    std::string uses;
    for (int i = from; i < from + count; ++i) {
      if (!uses.empty()) uses += ",";
      uses += R"({"type":"tool_use","id":"t)" + std::to_string(i) + R"(","name":"Read"})";
    }
    return w(R"({"type":"assistant","message":{"content":[)" + uses + "]}}");
  };
  // Holds r0 to r15, exactly the bound. No prompt start is needed, as control requests are taken
  // before it.
  std::string sixteen;
  std::vector<std::string> sixteen_shown;
  for (int i = 0; i < 16; ++i) {
    sixteen += asking("r" + std::to_string(i));
    sixteen_shown.push_back("tool approval P Edit CWD {} \"r" + std::to_string(i) + "\"");
  }
  // Takes the first list by value, so the shared expectation is extended in a copy and stays
  // usable for the next case.
  auto then = [](std::vector<std::string> v, const std::vector<std::string>& more) {
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  // The bound is reached in two messages, 127 tools and then one, so the count must hold across
  // messages. The parts carry no text, hence the empty message lines.
  std::vector<std::string> open128 = {"message P P-message-0 "};
  for (int i = 0; i < 127; ++i) open128.push_back("tool P P-t" + std::to_string(i) + " Read null");
  open128.push_back("message P P-message-1 ");
  open128.push_back("tool P P-t127 Read null");
  // Sending r0 again with sixteen waiting gives the overflow, not the invalid frame, since the
  // bound is tested first. With 129 tools in one message the overflow stands alone: the 128 that
  // fitted are dropped with it. In the last case the result for t0 brings the count down to 127,
  // so t128 fits; the closing frame has a string as content, which is invalid and ends the run.
  const struct {
    const char* name;
    std::string lines;
    std::vector<std::string> want;
  } cases[] = {
      {"a seventeenth dialog", sixteen + asking("r16"), then(sixteen_shown, {overflow})},
      {"a repeated id with sixteen waiting", sixteen + asking("r0"), then(sixteen_shown, {overflow})},
      {"a hundred and twenty-ninth open tool", kStarted + tools(0, 127) + tools(127, 1) + tools(128, 1),
       then(open128, {overflow})},
      {"a tool past the bound in one message", kStarted + tools(0, 129), {overflow}},
      {"a closed tool makes room",
       kStarted + tools(0, 127) + tools(127, 1) +
           w(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t0","content":"x"}]}})") +
           tools(128, 1) + w(R"({"type":"assistant","message":{"content":"end"}})"),
       then(open128, {"done P P-t0 Read [x] ok", "message P P-message-2 ", "tool P P-t128 Read null", invalid})},
  };
  for (const auto& c : cases) EXPECT_EQ(play(c.lines), c.want) << c.name;
}

// Claude Code runs in a folder whose name need not be UTF-8; its approvals name the folder as
// text, each ill-formed sequence shown as U+FFFD, so that they can travel on as text.
TEST(ClaudeEvents, ApprovalsNameAFolderThatIsNotTextAsText) {
  dovek_async::Runtime rt(2);
  dovek_harness::agent_testing::FakeAgents agents;
  // The byte e9 opens a three-byte sequence in UTF-8 and nothing follows it, so the folder's name
  // is ill-formed.
  const std::filesystem::path odd = std::filesystem::canonical(agents.work()) / "caf\xe9";
  std::filesystem::create_directory(odd);
  // Built from the parent folder plus the expected ending; ef bf bd is U+FFFD in UTF-8.
  const std::string shown = std::filesystem::canonical(agents.work()).string() + "/caf\xef\xbf\xbd";
  // Asks for Bash and for Edit because control_request fills in the folder separately for each
  // kind of approval. The prompt is not reported started, which approvals do not need.
  agents.scenario("claude", "read\n" + reply(R"({"current_permission_mode":"default"})") + "read\n" + kSettings +
                                "expect {\"type\":\"go\"}\n" +
                                w(R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool",)"
                                  R"("tool_name":"Bash","tool_use_id":"u1","input":{"command":"ls"}}})") +
                                w(R"({"type":"control_request","request_id":"r2","request":{"subtype":"can_use_tool",)"
                                  R"("tool_name":"Edit","input":{}}})"));
  // Launched in the odd folder instead of agents.work(), which play would use.
  auto opened = dovek_testing::block_on_value(
      rt.executor(), Claude::launch(rt.executor(), agents.env(), odd, std::nullopt, std::nullopt,
                                    dovek_harness::permissions::PermissionMode::Ask));
  ASSERT_TRUE(opened) << opened.error().text();
  Claude& c = **opened;
  c.turn_state().active.emplace(
      claude::Active{.prompt_id = "P", .deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30)});
  ASSERT_TRUE(dovek_testing::block_on_value(rt.executor(), c.rpc().send(dovek_formats::json::Object{{"type", "go"}})));
  // The events are taken one by one and inspected as values, not as shown text, so the folder's
  // bytes are compared exactly.
  auto command = dovek_testing::block_on_value(rt.executor(), claude::events::next_event(c));
  ASSERT_TRUE(command) << command.error().text();
  // Points into `command`, which must stay alive while the pointer is used.
  const auto* asked = std::get_if<dovek_harness::event::CommandApproval>(&*command);
  ASSERT_NE(asked, nullptr) << show(*command);
  EXPECT_EQ(asked->cwd, shown);
  auto tool = dovek_testing::block_on_value(rt.executor(), claude::events::next_event(c));
  ASSERT_TRUE(tool) << tool.error().text();
  const auto* approval = std::get_if<dovek_harness::event::ToolApproval>(&*tool);
  ASSERT_NE(approval, nullptr) << show(*tool);
  EXPECT_EQ(approval->cwd, shown);
  EXPECT_EQ(agents.noted("claude", "failures"), "");
  dovek_async::block_on(rt.executor(), c.rpc().shutdown());
}

// The script sends nothing after "go", so the prompt is not reported started and next_event waits
// with the turn's deadline, here 200 milliseconds. The list must hold that one error and no event
// before it.
TEST(ClaudeEvents, APromptNeverStartedTimesOut) {
  EXPECT_EQ(play("hang\n", true, std::chrono::milliseconds(200)),
            std::vector<std::string>{"error Native agent did not respond within the protocol deadline"});
}

// A message that arrives while the wait is woken for another reason (a turn start or steer
// nudging the turn signal) is still taken: none of a long stream of deltas goes missing while the
// signal is nudged all along.
TEST(ClaudeEvents, NoMessageIsLostToTheTurnSignal) {
  // Large enough that many frames meet a nudge. It also exceeds the 300 events play would take,
  // one reason this test drives the loop itself.
  constexpr int kDeltas = 1000;
  const std::string lines =
      kStarted +
      dovek_harness::agent_testing::paced_writes(
          R"({"type":"stream_event","event":{"delta":{"type":"text_delta","text":"d"}}})", kDeltas) +
      kSettled;
  dovek_async::Runtime rt(2);
  dovek_harness::agent_testing::FakeAgents agents;
  agents.scenario("claude", "read\n" + reply(R"({"current_permission_mode":"default"})") + "read\n" + kSettings +
                                "expect {\"type\":\"go\"}\n" + lines);
  auto opened = dovek_testing::block_on_value(
      rt.executor(), Claude::launch(rt.executor(), agents.env(), agents.work(), std::nullopt, std::nullopt,
                                    dovek_harness::permissions::PermissionMode::Ask));
  ASSERT_TRUE(opened) << opened.error().text();
  Claude& c = **opened;
  // The 30 seconds cover the wait for the prompt's start, not the whole stream: once kStarted is
  // handled, next_event passes no deadline.
  c.turn_state().active.emplace(
      claude::Active{.prompt_id = "P", .deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30)});
  // next_event is passed as a callable, so the helper can start a new wait for each event while
  // the signal is nudged. A nudge ends a wait without a frame, and the loop inside next_event
  // waits again.
  const auto turn = dovek_harness::agent_testing::go_while_nudged(rt.executor(), c.rpc(), c.turn_signal(),
                                                                  [&] { return claude::events::next_event(c); });
  // An exact count shows a lost delta as well as one delivered twice.
  EXPECT_EQ(turn.deltas, kDeltas);
  // Completion also depends on the get_settings exchange, so the end of the turn must survive the
  // nudging too.
  EXPECT_EQ(turn.last, "finished P 0");
  EXPECT_EQ(agents.noted("claude", "failures"), "");
  dovek_async::block_on(rt.executor(), c.rpc().shutdown());
}

}  // namespace

}  // namespace dovek_harness::claude
