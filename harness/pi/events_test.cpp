/*
 * Runs scripted Pi output through the launch and the event reception and compares the events,
 * turned into text, with exact lists. A scenario answers the launch's get_state, then waits for a
 * "go" message that is sent once the turn record is in place, so Pi's lines cannot overtake the
 * setup. Events are then pulled one at a time until a finish or an error. Request id 1 belongs to
 * the launch, so the state check that closes a turn carries id 2, and the scripts spell that
 * number out.
 */
#include "harness/pi/events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "async/awaitable.h"
#include "async/channel.h"
#include "async/runtime.h"
#include "harness/event_testing.h"
#include "harness/fake_agent_testing.h"
#include "harness/pi.h"
#include "testing/block_on.h"

namespace dovek_harness::pi {

namespace {

using dovek_harness::Error;
using dovek_harness::agent_testing::show;
using dovek_harness::pi::Pi;
using Json = dovek_formats::json::Value;
namespace pi = dovek_harness::pi;

// `rest` is spliced in behind the model while "data" is still open, so a non-empty one has to
// begin with a comma. The id goes out as a JSON string, "1" rather than 1. The launch is answered
// without `rest`; the check at the end of a turn gets the activity members through it.
std::string state_line(int id, const std::string& rest = "") {
  return "write {\"type\":\"response\",\"command\":\"get_state\",\"id\":\"" + std::to_string(id) +
         "\",\"success\":true,\"data\":{\"sessionId\":\"N\",\"sessionFile\":\"/tmp/n.jsonl\",\"model\":{\"provider\":"
         "\"p\",\"id\":\"m\"}" +
         rest + "}}\n";
}
// A Pi at rest, as the finishing cases need it. The same members with a pendingMessageCount of 1
// end in the unrequested-work error instead.
const std::string kClean = ",\"isStreaming\":false,\"isCompacting\":false,\"pendingMessageCount\":0";

// Pi plays `lines` once the test has set up turn T (or none, with `turn` false), and the events
// come out as text until the first error, which ends the list.
std::vector<std::string> play(const std::string& lines, bool turn = true,
                              std::chrono::steady_clock::duration deadline = std::chrono::seconds(30)) {
  dovek_async::Runtime rt(2);
  dovek_harness::agent_testing::FakeAgents agents;
  // "read" takes the launch's get_state request, and the "expect" step holds `lines` back until
  // the turn below is stored.
  agents.scenario("pi", "read\n" + state_line(1) + "expect {\"type\":\"go\"}\n" + lines);
  auto opened = dovek_testing::block_on_value(
      rt.executor(), Pi::launch(rt.executor(), agents.env(), agents.work(), std::nullopt, std::nullopt));
  // The text behind << is evaluated only when the check fails, so error() is not called on a
  // result that holds a value. ASSERT_TRUE cannot stand in a function that returns a value, hence
  // the separate return.
  EXPECT_TRUE(opened) << opened.error().text();
  if (!opened) return {};
  Pi& p = **opened;
  if (turn) {
    // The deadline counts from here, after the launch, so a slow process start does not eat into a
    // short one such as 200 ms.
    p.turn_state().turn.emplace(pi::TurnRecord{.id = "T", .deadline = std::chrono::steady_clock::now() + deadline});
    // One steer waits in each turn set up here; the user echo in the first test is matched against
    // it by its text.
    p.turn_state().turn->pending_steers.emplace_back("s1", "steer me");
  }
  EXPECT_TRUE(dovek_testing::block_on_value(rt.executor(), p.rpc().send(dovek_formats::json::Object{{"type", "go"}})));
  std::vector<std::string> out;
  // The bound keeps a faulty stream from looping forever. It must stay above the longest expected
  // list: 16 questions and an error, 17 entries.
  for (int i = 0; i < 40; ++i) {
    auto e = dovek_testing::block_on_value(rt.executor(), pi::events::next_event(p));
    if (!e) {
      out.push_back("error " + e.error().text());
      break;
    }
    out.push_back(show(*e));
    if (std::holds_alternative<dovek_harness::event::TurnFinished>(*e)) break;
  }
  // A reply that differs from the script does not show in the event list; it is found here, as
  // with the cancel expected for a dialog without a turn.
  EXPECT_EQ(agents.noted("pi", "failures"), "");
  dovek_async::block_on(rt.executor(), p.rpc().shutdown());
  return out;
}

// Ends with a line feed, so that script steps can be joined with +.
std::string w(const std::string& json) { return "write " + json + "\n"; }

// Both user echoes say "steer me", yet the first is the prompt's own and gives "recorded" with its
// timestamp 77; only the second uses up the waiting steer s1. The prompt's response comes after
// the messages, which a turn has to accept. Tool output arrives as the whole text so far: "ab"
// then "abc" hands out only "c", while "x" does not continue "abc" and is handed out whole.
TEST(PiEvents, ATurnFromPromptToSettled) {
  auto got = play(
      w(R"({"type":"agent_start"})") +
      w(R"({"type":"message_start","message":{"role":"user","timestamp":77,"content":[{"type":"text","text":"steer me"}]}})") +
      w(R"({"type":"message_start","message":{"role":"user","content":[{"type":"text","text":"steer me"}]}})") +
      w(R"({"type":"message_start","message":{"role":"assistant"}})") +
      w(R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"Hi"}})") +
      w(R"({"type":"message_update","assistantMessageEvent":{"type":"thinking_delta","delta":"hm"}})") +
      w(R"({"type":"message_update","assistantMessageEvent":{"type":"toolcall_delta","delta":"x"}})") +
      w(R"({"type":"tool_execution_start","toolCallId":"c","toolName":"bash","args":{"cmd":"ls"}})") +
      w(R"({"type":"tool_execution_update","toolCallId":"c","partialResult":{"content":[{"type":"text","text":"ab"}]}})") +
      w(R"({"type":"tool_execution_update","toolCallId":"c","partialResult":{"content":[{"type":"text","text":"abc"}]}})") +
      w(R"({"type":"tool_execution_update","toolCallId":"c","partialResult":{"content":[{"type":"text","text":"x"}]}})") +
      w(R"({"type":"tool_execution_end","toolCallId":"c","toolName":"bash","isError":true,"result":{"content":[{"type":"text","text":"x"}]}})") +
      w(R"({"type":"message_end","message":{"role":"assistant","stopReason":"toolUse","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}})") +
      w(R"({"type":"extension_ui_request","method":"notify","id":"n"})") +
      w(R"({"type":"extension_ui_request","method":"confirm","id":"q1","title":"T1","message":"M"})") +
      w(R"({"type":"extension_ui_request","method":"editor","id":"q2","title":"Edit"})") +
      w(R"({"type":"agent_end"})") +
      w(R"({"type":"response","command":"prompt","id":"T","success":true,"data":{"disposition":"started"}})") +
      w(R"({"type":"agent_settled"})") + "expect {\"id\":\"2\",\"type\":\"get_state\"}\n" + state_line(2, kClean));
  // Thirteen events for more lines than that: agent_start, the assistant's message_start,
  // toolcall_delta, notify, agent_end and the prompt's response leave no entry. The assistant's
  // message_start still counts, since it makes the number in T-message-1. A confirm becomes a
  // Yes/No question with title and message joined by a line feed; an editor request has no such
  // form and comes out as unsupported.
  const std::vector<std::string> want = {
      "recorded T 77",
      "input T s1",
      "text T T-message-1 Hi",
      "reasoning T T-message-1 hm",
      R"(tool T T-c bash {"cmd":"ls"})",
      "output T T-c ab",
      "output T T-c c",
      "output T T-c x",
      "done T T-c bash [x] failed",
      "message T T-message-1 a\nb",
      R"(question T "q1" [{"header":"Pi","id":"pi_question","options":[{"description":"Native Pi option","label":"Yes"},{"description":"Native Pi option","label":"No"}],"question":"T1\nM"}])",
      R"(unsupported [T] "q2")",
      "finished T 0",
  };
  EXPECT_EQ(got, want);
}

// A case lists the events up to and including the one that ends the turn, so an entry too many
// fails as well as a wrong error. The last number of "finished" tells the outcomes apart: 0 for
// the settled turn above, 1 after an aborted message, 2 when Pi refuses the prompt. A refused
// prompt is still followed by the state check.
TEST(PiEvents, WhatDoesNotFitTheTurnEndsTheEvents) {
  const std::string unrequested = "error Pi started unrequested work or changed sessions; reopen the saved session";
  const std::string invalid = "error Native agent returned an invalid or oversized protocol frame";
  // A "handled" prompt leads straight to the state check with id 2; no agent_settled is needed,
  // which keeps the cases on that check short.
  const std::string handled =
      w(R"({"type":"response","command":"prompt","id":"T","success":true,"data":{"disposition":"handled"}})");
  // The three bad states at the end differ from state_line in one respect each, so the error shows
  // which check caught it: a held message, provider "q" for "p", or session "O" with its own file.
  // A message_end without a message_start is accepted and numbered 0, while a text delta without
  // one is an invalid frame. Absent tool arguments show as null.
  const struct {
    const char* name;
    std::string lines;
    bool turn;
    std::vector<std::string> want;
  } cases[] = {
      {"work without a turn", w(R"({"type":"agent_end"})") + w(R"({"type":"agent_start"})"), false, {unrequested}},
      {"a dialog without a turn",
       w(R"({"type":"extension_ui_request","method":"select","id":"d","title":"t","options":[]})") +
           "exact {\"type\":\"extension_ui_response\",\"id\":\"d\",\"cancelled\":true}\n",
       false,
       {unrequested}},
      {"a queued prompt",
       w(R"({"type":"response","command":"prompt","id":"T","success":true,"data":{"disposition":"queued"}})"),
       true,
       {unrequested}},
      {"a response for another turn",
       w(R"({"type":"response","command":"prompt","id":"U","success":true})"),
       true,
       {invalid}},
      {"text before any message",
       w(R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"x"}})"),
       true,
       {invalid}},
      {"still holding messages",
       handled + "read\n" + state_line(2, ",\"isStreaming\":false,\"isCompacting\":false,\"pendingMessageCount\":1"),
       true,
       {unrequested}},
      {"another model at the end",
       handled + "read\n" +
           "write "
           "{\"type\":\"response\",\"command\":\"get_state\",\"id\":\"2\",\"success\":true,\"data\":{\"sessionId\":"
           "\"N\","
           "\"sessionFile\":\"/tmp/n.jsonl\",\"model\":{\"provider\":\"q\",\"id\":\"m\"}" +
           kClean + "}}\n",
       true,
       {"error The native model or reasoning level is unavailable or changed"}},
      {"another session at the end",
       handled + "read\n" +
           "write "
           "{\"type\":\"response\",\"command\":\"get_state\",\"id\":\"2\",\"success\":true,\"data\":{\"sessionId\":"
           "\"O\","
           "\"sessionFile\":\"/tmp/o.jsonl\",\"model\":{\"provider\":\"p\",\"id\":\"m\"}" +
           kClean + "}}\n",
       true,
       {"error Pi native history is missing or its identity changed; the Dovek transcript remains readable"}},
      {"handled before Pi ran, aborted",
       w(R"({"type":"message_end","message":{"role":"assistant","stopReason":"aborted"}})") + handled + "read\n" +
           state_line(2, kClean),
       true,
       {"message T T-message-0 ", "finished T 1"}},
      {"a failed prompt",
       w(R"({"type":"response","command":"prompt","id":"T","success":false})") + "read\n" + state_line(2, kClean),
       true,
       {"finished T 2"}},
      {"an end without isError",
       w(R"({"type":"tool_execution_start","toolCallId":"c","toolName":"t"})") +
           w(R"({"type":"tool_execution_end","toolCallId":"c","toolName":"t"})"),
       true,
       {"tool T T-c t null", invalid}},
      {"a select of non-strings",
       w(R"({"type":"extension_ui_request","method":"select","id":"d","title":"t","options":["a",1]})"),
       true,
       {invalid}},
      {"an extension error",
       w(R"({"type":"extension_error"})"),
       true,
       {"error Pi rejected the request; check its native login and configuration"}},
  };
  for (const auto& c : cases) EXPECT_EQ(play(c.lines, c.turn), c.want) << c.name;
}

// Sixteen of Pi's dialogs wait at most: the seventeenth ends the events, and a repeated id
// within the bound replaces the earlier dialog and is refused.
TEST(PiEvents, PendingDialogsAreBounded) {
  auto select = [](const std::string& id) {
    return w(R"({"type":"extension_ui_request","method":"select","id":")" + id + R"(","title":"t","options":["a"]})");
  };
  const std::string shown =
      R"([{"header":"Pi","id":"pi_question","options":[{"description":"Native Pi option","label":"a"}],"question":"t"}])";
  // Ids d0 to d15 fill the bound exactly, and the expected questions are built in the same loop,
  // so d16 is the first one over it.
  std::string sixteen;
  std::vector<std::string> asked;
  for (int i = 0; i < 16; ++i) {
    sixteen += select("d" + std::to_string(i));
    asked.push_back("question T \"d" + std::to_string(i) + "\" " + shown);
  }
  // Takes the list by value: `asked` stays whole and its first entry can be used again in the
  // second case.
  auto then = [](std::vector<std::string> v, const std::string& last) {
    v.push_back(last);
    return v;
  };
  // With a repeated id only two dialogs have been seen, so its error cannot come from the bound;
  // the differing texts keep the two refusals apart.
  const struct {
    const char* name;
    std::string lines;
    std::vector<std::string> want;
  } cases[] = {
      {"a seventeenth dialog", sixteen + select("d16"),
       then(asked, "error Native agent output exceeded the bounded event queue")},
      {"a repeated id",
       select("d0") + select("d0"),
       {asked[0], "error Native agent returned an invalid or oversized protocol frame"}},
  };
  for (const auto& c : cases) EXPECT_EQ(play(c.lines), c.want) << c.name;
}

// "hang" leaves the prompt without a response and no dialog is pending, so the turn's deadline is
// what ends the wait. The list holds the error alone.
TEST(PiEvents, AnUnansweredPromptTimesOut) {
  EXPECT_EQ(play("hang\n", true, std::chrono::milliseconds(200)),
            std::vector<std::string>{"error Native agent did not respond within the protocol deadline"});
}

// A frame that arrives while the wait is woken for another reason (a turn start or steer nudging
// the turn signal) is still handed out: none of a long stream of deltas goes missing while the
// signal is nudged all along.
TEST(PiEvents, NoFrameIsLostToTheTurnSignal) {
  // Large enough for many wake-ups to fall together with an arriving frame; a handful of deltas
  // could pass by luck.
  constexpr int kDeltas = 1000;
  // The prompt's response stands behind the deltas, so the prompt is unanswered and its 30 second
  // deadline applies during the whole paced stream. Slower pacing or more deltas must still fit
  // into it.
  const std::string lines =
      w(R"({"type":"agent_start"})") + w(R"({"type":"message_start","message":{"role":"assistant"}})") +
      dovek_harness::agent_testing::paced_writes(
          R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"d"}})", kDeltas) +
      w(R"({"type":"response","command":"prompt","id":"T","success":true,"data":{"disposition":"started"}})") +
      w(R"({"type":"agent_settled"})") + "expect {\"id\":\"2\",\"type\":\"get_state\"}\n" + state_line(2, kClean);
  dovek_async::Runtime rt(2);
  dovek_harness::agent_testing::FakeAgents agents;
  agents.scenario("pi", "read\n" + state_line(1) + "expect {\"type\":\"go\"}\n" + lines);
  auto opened = dovek_testing::block_on_value(
      rt.executor(), Pi::launch(rt.executor(), agents.env(), agents.work(), std::nullopt, std::nullopt));
  ASSERT_TRUE(opened) << opened.error().text();
  Pi& p = **opened;
  // No steer is stored, since this script echoes no user message.
  p.turn_state().turn.emplace(
      pi::TurnRecord{.id = "T", .deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30)});
  // This test sends no "go" of its own; the script's wait for it is met within this call, so the
  // turn has to be stored before.
  const auto turn = dovek_harness::agent_testing::go_while_nudged(rt.executor(), p.rpc(), p.turn_signal(),
                                                                  [&] { return pi::events::next_event(p); });
  // An exact count catches a delta handed out twice as well as a lost one.
  EXPECT_EQ(turn.deltas, kDeltas);
  EXPECT_EQ(turn.last, "finished T 0");
  EXPECT_EQ(agents.noted("pi", "failures"), "");
  dovek_async::block_on(rt.executor(), p.rpc().shutdown());
}

}  // namespace

}  // namespace dovek_harness::pi
