// The agent tools through the registry's call frame, against a runtime with scripted answers.
#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-tools/builtin/dispatch_testing.h"
#include "dovek-tools/service/agents/agents_testing.h"
#include "dovek-tools/service/agents/tools.h"

namespace dovek_tools::agents::tools {
namespace {

using agents_testing::FakeAgentRuntime;
using dispatch_testing::json;

// Its sequence, 3, shows up in the JSON answers and not in the text form, which also leaves out an
// absent result.
AgentSnapshot snapshot(std::optional<std::string> result = std::nullopt) {
  return {.agent_id = "agent_0123",
          .task_name = "agent-1",
          .state = AgentState::Running,
          .workdir = "sub",
          .model = "m1",
          .elapsed_ms = 12,
          .result = std::move(result),
          .sequence = 3};
}

// A table row: the call, the whole output it must give, and whether that output is flagged as an
// error.
struct Call {
  std::string tool, args, text;
  bool error;
};

// All calls of a test share one fake runtime, which holds the scripted answers and records the
// requests. gtest makes a new fixture for each test, so nothing carries over.
class AgentTools : public ::testing::Test {
 protected:
  // Builds a new registry for each call around the shared runtime. `rx` is never read; it holds
  // the receiving end of the channel during the dispatch.
  std::string call(const std::string& tool, const std::string& args, bool& error) {
    registry::ToolContext ctx;
    ctx.agents = runtime;
    auto r = dispatch_testing::registry(std::move(ctx));
    auto [tx, rx] = dovek_execution_contracts::progress::ToolChunkTx::channel();
    auto out = dispatch_testing::dispatch(r, "c1", tool, json(args), tx);
    error = out.is_error;
    return out.text();
  }
  // The rows run in table order, so the runtime's records follow it. A mismatch does not stop the
  // later rows.
  void check(const std::vector<Call>& rows) {
    for (const auto& row : rows) {
      bool error = false;
      EXPECT_EQ(call(row.tool, row.args, error), row.text) << row.tool << " " << row.args;
      EXPECT_EQ(error, row.error) << row.tool << " " << row.args;
    }
  }
  std::shared_ptr<FakeAgentRuntime> runtime = std::make_shared<FakeAgentRuntime>();
};

const std::string kSnapshotText =
    "agent_id: agent_0123\ntask_name: agent-1\nstate: running\nworkdir: sub\nmodel: m1\nelapsed_ms: 12";

TEST_F(AgentTools, CheckTheirArgumentsBeforeTheRuntime) {
  // One byte over the message limit of 32768.
  const std::string big(32769, 'x');
  const std::string name257(257, 'n');
  std::string three_byte;
  // The euro sign takes three bytes in UTF-8, so this name is 100 characters but 300 bytes. Its
  // refusal shows that the limit of 256 counts bytes.
  for (int i = 0; i < 100; ++i) three_byte += "\xE2\x82\xAC";
  // Some rows break two rules at once and so fix the order of the checks: a blank target is named
  // before a blank message, and in ["a"," ","a"] the blank is named before the repeat. U+0085 lies
  // outside ASCII, so a check for bytes below 0x20 would let it through. A tab is refused in a
  // task name but allowed in a message.
  check({
      {"spawn_agent", R"({"message":" \n "})", "ToolCallError: spawn_agent message must not be blank", true},
      {"spawn_agent", R"({"message":")" + big + R"("})",
       "ToolCallError: spawn_agent message exceeds the 32768 byte limit", true},
      {"spawn_agent", R"({"message":"a\rb"})",
       "ToolCallError: spawn_agent message must not contain control characters other than tab or newline", true},
      {"spawn_agent", R"({"message":"m","task_name":"  "})", "ToolCallError: spawn_agent task_name must not be blank",
       true},
      {"spawn_agent", R"({"message":"m","task_name":")" + name257 + R"("})",
       "ToolCallError: spawn_agent task_name exceeds the 256 byte limit", true},
      {"spawn_agent", R"({"message":"m","task_name":")" + three_byte + R"("})",
       "ToolCallError: spawn_agent task_name exceeds the 256 byte limit", true},
      {"spawn_agent", R"({"message":"m","task_name":"a\tb"})",
       "ToolCallError: spawn_agent task_name must not contain control characters", true},
      {"send_message", R"({"target":" ","message":"m"})", "ToolCallError: send_message target must not be blank", true},
      {"send_message", R"({"target":"a","message":""})", "ToolCallError: send_message message must not be blank", true},
      {"followup_task", R"({"target":"","message":""})", "ToolCallError: followup_task target must not be blank", true},
      {"followup_task", R"({"target":"a","message":"a\u0085b"})",
       "ToolCallError: followup_task message must not contain control characters other than tab or newline", true},
      {"interrupt_agent", R"({"target":"\t"})", "ToolCallError: interrupt_agent target must not be blank", true},
      {"wait_agent", R"({"targets":[],"timeout_ms":5})", "ToolCallError: wait_agent requires at least one target",
       true},
      {"wait_agent", R"({"targets":["a"," ","a"]})", "ToolCallError: wait_agent targets must not be blank", true},
      {"wait_agent", R"({"targets":["a","a"]})", "ToolCallError: wait_agent targets must be unique", true},
  });
  // No row may have reached the runtime: a refused call must start, send and interrupt nothing.
  EXPECT_TRUE(runtime->spawns.empty());
  EXPECT_TRUE(runtime->messages.empty());
  EXPECT_TRUE(runtime->followups.empty());
  EXPECT_TRUE(runtime->interrupts.empty());
  EXPECT_TRUE(runtime->waits.empty());
}

// Both tools take the same two fields, but a reading error must name the tool's own record. An
// array is read by position, so ["a"] is one element short of two. The column is that of the last
// character of the text: 5 for ["a"], 2 for [] and 3 for "a".
TEST_F(AgentTools, NameTheirOwnRecordsWhenArgumentsDoNotRead) {
  check({
      {"send_message", R"(["a"])",
       "JsonError: invalid length 1, expected struct SendMessageArgs with 2 elements at line 1 column 5", true},
      {"followup_task", R"([])",
       "JsonError: invalid length 0, expected struct FollowupTaskArgs with 2 elements at line 1 column 2", true},
      {"followup_task", R"("a")",
       "JsonError: invalid type: string \"a\", expected struct FollowupTaskArgs at line 1 column 3", true},
  });
  EXPECT_TRUE(runtime->messages.empty());
  EXPECT_TRUE(runtime->followups.empty());
}

TEST_F(AgentTools, PassTheirRequestsUnchangedAndRenderTheAnswers) {
  // This one answer serves spawn_agent, followup_task and interrupt_agent, so their rows expect
  // the same text.
  runtime->snapshot = snapshot();
  runtime->sent = AgentMessage{.sequence = 7,
                               .from = dovek_session_store::agent_message::AgentAddress::root(),
                               .to = dovek_session_store::agent_message::AgentAddress::agent(*AgentId::parse("a1")),
                               .message = "hi"};
  // A result of two lines shows how the forms differ: the text keeps the line break, while the
  // JSON escapes it and writes null for an absent result.
  auto with_result = snapshot("line one\nline two");
  with_result.state = AgentState::Completed;
  runtime->listed = std::vector<AgentSnapshot>{snapshot(), with_result};
  // The completed agent comes first here but second in `listed`, so both answers must keep the
  // runtime's order.
  runtime->waited = AgentWaitResult{.snapshots = {with_result, snapshot()}, .messages = {*runtime->sent}};
  // Exactly at the limit, which must pass; the task name of 256 bytes below does the same for its
  // own limit.
  const std::string full(32768, 'x');
  // The last two wait rows take their expected text from wait_result_json, whose output the row
  // before them spells out in full.
  check({
      {"spawn_agent", R"({"message":"do\tit\n","task_name":"t","workdir":"w","model":"m","reasoning_effort":"low"})",
       kSnapshotText, false},
      {"spawn_agent", R"({"message":")" + full + R"("})", kSnapshotText, false},
      {"spawn_agent", R"({"message":"m","task_name":")" + std::string(256, 'n') + R"("})", kSnapshotText, false},
      {"send_message", R"({"target":" a1 ","message":"hi"})",
       "{\n  \"sequence\": 7,\n  \"from\": \"/root\",\n  \"to\": \"/root/a1\",\n  \"message\": \"hi\"\n}", false},
      {"followup_task", R"({"target":"a1","message":"more"})", kSnapshotText, false},
      {"interrupt_agent", R"({"target":"a1"})", kSnapshotText, false},
      {"list_agents", "{}",
       kSnapshotText + "\n\n" +
           "agent_id: agent_0123\ntask_name: agent-1\nstate: completed\nworkdir: sub\nmodel: m1\nelapsed_ms: "
           "12\nresult: line one\nline two",
       false},
      {"wait_agent", R"({"targets":["a","a "],"timeout_ms":70000})",
       R"({
  "agents": [
    {
      "id": "agent_0123",
      "task_name": "agent-1",
      "state": "completed",
      "workdir": "sub",
      "model": "m1",
      "elapsed_ms": 12,
      "sequence": 3,
      "result": "line one\nline two"
    },
    {
      "id": "agent_0123",
      "task_name": "agent-1",
      "state": "running",
      "workdir": "sub",
      "model": "m1",
      "elapsed_ms": 12,
      "sequence": 3,
      "result": null
    }
  ],
  "messages": [
    {
      "sequence": 7,
      "from": "/root",
      "to": "/root/a1",
      "message": "hi"
    }
  ]
})",
       false},
      {"wait_agent", R"({"targets":["a"]})", wait_result_json(*runtime->waited), false},
      {"wait_agent", R"({"targets":["a"],"timeout_ms":0})", wait_result_json(*runtime->waited), false},
  });
  // Three rows spawn. A wrong count stops the test before spawns[0] is read.
  ASSERT_EQ(runtime->spawns.size(), 3u);
  EXPECT_EQ(runtime->spawns[0],
            (SpawnAgentArgs{.message = "do\tit\n",
                            .task_name = "t",
                            .workdir = "w",
                            .model = "m",
                            .reasoning_effort = dovek_config::model_options::ReasoningEffort::Low}));
  // The blank check trims nothing from what is passed on: the spaces around a1 are still there.
  EXPECT_EQ(runtime->messages, (std::vector<AgentMessageArgs>{{" a1 ", "hi"}}));
  EXPECT_EQ(runtime->followups, (std::vector<AgentMessageArgs>{{"a1", "more"}}));
  EXPECT_EQ(runtime->interrupts, (std::vector<std::string>{"a1"}));
  ASSERT_EQ(runtime->waits.size(), 3u);
  // Untrimmed, "a" and "a " are two different targets and not a repeat.
  EXPECT_EQ(runtime->waits[0].targets, (std::vector<std::string>{"a", "a "}));
  // The row asked for 70000 ms, which is cut down to the cap of 60000.
  EXPECT_EQ(runtime->waits[0].timeout, std::chrono::milliseconds(60000));
  // Without timeout_ms the wait is 10000 ms, while the explicit 0 of the next row stays 0 and is
  // not taken for a missing value.
  EXPECT_EQ(runtime->waits[1].timeout, std::chrono::milliseconds(10000));
  EXPECT_EQ(runtime->waits[2].timeout, std::chrono::milliseconds(0));
}

// The runtime's failure text reaches the caller as it is, after the ToolCallError prefix. `listed`
// is not set before the first table, so its rows cover the empty list, which is an answer without
// text and not an error. list_agents takes an empty array as well as an empty object.
TEST_F(AgentTools, PassRuntimeFailuresOnAndEmptyListsAsEmptyText) {
  runtime->snapshot = std::unexpected(std::string("cannot start more than 3 active child agents"));
  runtime->waited = std::unexpected(std::string("wait_agent cancelled"));
  check({
      {"spawn_agent", R"({"message":"m"})", "ToolCallError: cannot start more than 3 active child agents", true},
      {"wait_agent", R"({"targets":["a"]})", "ToolCallError: wait_agent cancelled", true},
      {"list_agents", "{}", "", false},
      {"list_agents", "[]", "", false},
  });
  // A working folder that is not UTF-8 cannot be written as JSON; the text form shows it lossily.
  AgentSnapshot odd = snapshot();
  odd.workdir = "sub/\xff";
  // Replaces the failure set above, so the error expected next comes from writing the answer and
  // not from the runtime.
  runtime->waited = AgentWaitResult{.snapshots = {odd}, .messages = {}};
  runtime->listed = std::vector<AgentSnapshot>{odd};
  check({
      {"wait_agent", R"({"targets":["a"]})", "ToolCallError: path contains invalid UTF-8 characters", true},
      {"list_agents", "{}",
       "agent_id: agent_0123\ntask_name: agent-1\nstate: running\nworkdir: sub/\uFFFD\nmodel: m1\nelapsed_ms: 12",
       false},
  });
}

// A long list of wait targets is checked whole, blanks before repeats, in one pass over it.
TEST(WaitTargets, ALongListIsCheckedForBlanksThenRepeatsInOnePass) {
  // With 200000 names, comparing every pair would take about 20 billion comparisons, so a
  // quadratic check would show in the running time.
  std::vector<std::string> many;
  for (int i = 0; i < 200000; ++i) many.push_back("agent-" + std::to_string(i));
  auto with = [&](std::vector<std::pair<size_t, std::string>> changes) {
    auto list = many;
    for (auto& [at, text] : changes) list[at] = text;
    return list;
  };
  struct Case {
    const char* name;
    std::vector<std::string> targets;
    std::optional<std::string> refusal;
  };
  // In the third case the repeat is at index 1 and the blank at index 199999, yet the blank is
  // named: a repeat may be reported only once the whole list has been searched for blanks. The
  // fourth case passes because names are compared with their spaces.
  const std::vector<Case> cases = {
      {"all distinct", many, std::nullopt},
      {"the last repeats the first", with({{many.size() - 1, "agent-0"}}), "wait_agent targets must be unique"},
      {"a repeat before a blank", with({{1, "agent-0"}, {many.size() - 1, " "}}),
       "wait_agent targets must not be blank"},
      {"names that differ by a space", with({{1, "agent-0 "}}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_targets(c.targets), c.refusal) << c.name;
}

// The definitions as the model reads them, each schema's keys in byte order.
TEST(AgentToolDefinitions, AreExact) {
  struct Case {
    mirel_core::completion::request::ToolDefinition def;
    const char* name;
    const char* description;
    const char* schema;
  };
  // The schemas are compared as text, so a changed key order fails too. Fields that are not
  // required also accept null, and reasoning_effort lists null in its enum as well, because JSON
  // Schema wants a value to satisfy both `type` and `enum`.
  const std::vector<Case> cases = {
      {spawn_agent_definition(), "spawn_agent", "Start a local child agent for an independent task.",
       R"({"additionalProperties":false,"properties":{"message":{"type":"string"},"model":{"type":["string","null"]},)"
       R"("reasoning_effort":{"enum":["none","minimal","low","medium","high","xhigh","max",null],)"
       R"("type":["string","null"]},"task_name":{"maxLength":256,"type":["string","null"]},)"
       R"("workdir":{"type":["string","null"]}},"required":["message"],"type":"object"})"},
      {wait_agent_definition(), "wait_agent", "Wait for local agent state changes or messages addressed to this agent.",
       R"({"additionalProperties":false,"properties":{"targets":{"items":{"type":"string"},"type":"array"},)"
       R"("timeout_ms":{"type":["integer","null"]}},"required":["targets"],"type":"object"})"},
      {list_agents_definition(), "list_agents",
       "List local agents available in this runtime. The parent is always /root.",
       R"({"additionalProperties":false,"properties":{},"type":"object"})"},
      {interrupt_agent_definition(), "interrupt_agent", "Interrupt a local child agent.",
       R"({"additionalProperties":false,"properties":{"target":{"type":"string"}},"required":["target"],)"
       R"("type":"object"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.def.name, c.name);
    EXPECT_EQ(c.def.description, c.description) << c.name;
    EXPECT_EQ(c.def.parameters.dump(), c.schema) << c.name;
  }
  // Sorting puts message before target among the keys, but `required` is an array and keeps its
  // own order, target first.
  EXPECT_EQ(message_parameters_schema().dump(),
            R"({"additionalProperties":false,"properties":{"message":{"type":"string"},"target":{"type":"string"}},)"
            R"("required":["target","message"],"type":"object"})");
}

// Without a runtime, a tool whose arguments pass reports that the runtime is unavailable.
// spawn_agent, followup_task, wait_agent and interrupt_agent still name bad arguments first, while
// send_message reports the missing runtime even when target and message are blank.
TEST(AgentToolsWithoutRuntime, FailOnceTheirArgumentsPass) {
  for (auto [tool, args, text] : std::vector<std::tuple<AgentTool, std::string, std::string>>{
           {AgentTool::SpawnAgent, R"({"message":""})", "ToolCallError: spawn_agent message must not be blank"},
           {AgentTool::SpawnAgent, R"({"message":"m"})", "ToolCallError: agent runtime is unavailable"},
           {AgentTool::SendMessage, R"({"target":"","message":""})", "ToolCallError: agent runtime is unavailable"},
           {AgentTool::FollowupTask, R"({"target":"","message":"m"})",
            "ToolCallError: followup_task target must not be blank"},
           {AgentTool::FollowupTask, R"({"target":"a","message":" "})",
            "ToolCallError: followup_task message must not be blank"},
           {AgentTool::WaitAgent, R"({"targets":[]})", "ToolCallError: wait_agent requires at least one target"},
           {AgentTool::InterruptAgent, R"({"target":" "})", "ToolCallError: interrupt_agent target must not be blank"},
           {AgentTool::InterruptAgent, R"({"target":"a"})", "ToolCallError: agent runtime is unavailable"},
           {AgentTool::ListAgents, "{}", "ToolCallError: agent runtime is unavailable"},
       }) {
    // The tool is called directly and not through the registry, so a failure arrives as an error
    // value instead of flagged output.
    auto t = agent_tool(tool, nullptr, {}, {});
    dovek_async::Runtime rt(1);
    auto r = dovek_async::spawn(rt.executor(), t->call(args)).wait();
    // An unexpected success must stop the test here, since it has no error to read.
    ASSERT_FALSE(r) << args;
    EXPECT_EQ(r.error().to_string(), text) << args;
  }
}

}  // namespace
}  // namespace dovek_tools::agents::tools
