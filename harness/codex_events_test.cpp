/*
 * Checks the way from Codex frames to events at two levels. The first test feeds single frames to
 * codex::normalize and compares a one-line text of the result. The second launches a Codex against
 * a scripted fake agent and pulls events through next_event, which adds the thread filter, the
 * turn-end and text-delta events and the end of the stream. Both turn results into text with show,
 * so a change in its format breaks the expected strings.
 */
#include <gtest/gtest.h>

#include <string>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "harness/codex.h"
#include "harness/event_testing.h"
#include "harness/fake_agent_testing.h"
#include "testing/block_on.h"

namespace dovek_harness {

namespace {

using dovek_harness::Error;
using dovek_harness::codex::Codex;
using dovek_harness::permissions::PermissionMode;
using Json = dovek_formats::json::Value;
using Kind = Error::Kind;
namespace ev = dovek_harness::event;
namespace codex = dovek_harness::codex;
using dovek_harness::agent_testing::show;

// A parse failure is recorded but does not stop the test: the null value returned then goes
// through normalize like any other frame.
Json parse(const std::string& text) {
  auto v = dovek_formats::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

// Gives the three outcomes of normalize distinct texts: "error ..." for a failure, "nothing" for a
// frame without an event, and the shown event otherwise.
std::string outcome(const std::expected<std::optional<ev::Event>, Error>& r) {
  if (!r) return "error " + r.error().text();
  return *r ? show(**r) : "nothing";
}

// Several rows pin the order of checks. A userMessage without clientId gives nothing, but one with
// clientId and no turnId is invalid. An mcpToolCall whose only text is empty falls back to
// structuredContent and so shows {"k":1}. An approval needs a number or string id, so {"a":1} is
// refused although the rest of the frame is complete.
TEST(CodexNormalize, FramesBecomeAtMostOneEvent) {
  // The text of Kind::InvalidFrame. Rows that expect it fail if the wording changes, even when the
  // error kind is still right.
  const std::string invalid = "error Native agent returned an invalid or oversized protocol frame";
  const struct {
    std::string frame;
    std::string want;
  } cases[] = {
      {R"({"method":"item/started","params":{"turnId":"t","item":{"type":"userMessage","clientId":"c1"}}})",
       "input t c1"},
      {R"({"method":"item/completed","params":{"turnId":"t","item":{"type":"userMessage"}}})", "nothing"},
      {R"({"method":"item/completed","params":{"item":{"type":"userMessage","clientId":"c"}}})", invalid},
      {R"({"method":"item/started","params":{"turnId":"t","item":{"type":"agentMessage","id":"a","text":"hi"}}})",
       "nothing"},
      {R"({"method":"item/completed","params":{"turnId":"t","item":{"type":"agentMessage","id":"a","text":"all of it"}}})",
       "message t a all of it"},
      {R"({"method":"item/started","params":{"turnId":"t","item":{"type":"mcpToolCall","id":"m","server":"s","tool":"x"}}})",
       R"(tool t m mcp_tool {"arguments":null,"server":"s","tool":"x"})"},
      {R"({"method":"item/started","params":{"turnId":"t","item":{"type":"commandExecution","id":"c","command":"ls"}}})",
       R"(tool t c exec_command {"command":"ls"})"},
      {R"({"method":"item/started","params":{"turnId":"t","item":{"type":"webSearch","id":"w","query":"q"}}})",
       R"(tool t w web_search {"query":"q"})"},
      {R"({"method":"item/started","params":{"turnId":"t","item":{"type":"fileChange","id":"f","changes":[1]}}})",
       R"(tool t f apply_patch {"changes":[1]})"},
      {R"({"method":"item/completed","params":{"turnId":"t","item":{"type":"commandExecution","id":"c","status":"completed","aggregatedOutput":"out"}}})",
       "done t c exec_command [out] ok"},
      {R"({"method":"item/completed","params":{"turnId":"t","item":{"type":"commandExecution","id":"c","status":"completed","aggregatedOutput":"out","error":{"message":"boom"}}}})",
       "done t c exec_command [boom] failed"},
      {R"({"method":"item/completed","params":{"turnId":"t","item":{"type":"mcpToolCall","id":"m","status":"completed","result":{"content":[{"text":"a"},{"type":"image"},{"text":"b"}]}}}})",
       "done t m mcp_tool [a\nb] ok"},
      {R"({"method":"item/completed","params":{"turnId":"t","item":{"type":"mcpToolCall","id":"m","status":"failed","result":{"content":[{"text":""}],"structuredContent":{"k":1}}}}})",
       R"(done t m mcp_tool [{"k":1}] failed)"},
      {R"({"method":"item/completed","params":{"turnId":"t","item":{"type":"mcpToolCall","id":"m","status":"completed","result":{}}}})",
       "done t m mcp_tool [] ok"},
      {R"({"method":"item/started","params":{"turnId":"t","item":{"id":"x"}}})", invalid},
      {R"({"method":"item/started","params":{"turnId":"t","item":{"type":"plan","id":"x"}}})", "nothing"},
      {R"({"method":"item/reasoning/textDelta","params":{"turnId":"t","itemId":"r","delta":"th"}})",
       "reasoning t r th"},
      {R"({"method":"item/reasoning/summaryTextDelta","params":{"turnId":"t","itemId":"r","delta":"su"}})",
       "reasoning t r su"},
      {R"({"method":"item/commandExecution/outputDelta","params":{"turnId":"t","itemId":"c","delta":"o"}})",
       "output t c o"},
      {R"({"method":"item/commandExecution/outputDelta","params":{"turnId":"t","delta":"o"}})", invalid},
      {R"({"id":3,"method":"item/tool/requestUserInput","params":{"turnId":"t","questions":[{"id":"q"}]}})",
       R"(question t 3 [{"id":"q"}])"},
      {R"({"id":3,"method":"item/tool/requestUserInput","params":{"turnId":"t"}})", invalid},
      {R"({"id":"r","method":"item/commandExecution/requestApproval","params":{"turnId":"t","itemId":"c","command":"rm","cwd":"/p","availableDecisions":["acceptForSession","cancel",{"x":1},"accept","cancel"]}})",
       R"(approval t c rm /p cancel,accept,cancel, "r")"},
      {R"({"id":4,"method":"item/commandExecution/requestApproval","params":{"turnId":"t","itemId":"c","command":"rm","cwd":"/p"}})",
       invalid},
      {R"({"id":{"a":1},"method":"item/commandExecution/requestApproval","params":{"turnId":"t","itemId":"c","command":"rm","cwd":"/p","availableDecisions":[]}})",
       invalid},
      {R"({"id":12,"method":"item/fileChange/requestApproval","params":{}})", "unsupported [] 12"},
      {R"({"id":"x","method":"mcpServer/elicitation/request","params":{"turnId":"t"}})", R"(unsupported [t] "x")"},
      {R"({"method":"thread/tokenUsage/updated","params":{"turnId":"t"}})", "nothing"},
  };
  // The frame is printed on a mismatch, since the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(outcome(codex::normalize(parse(c.frame))), c.want) << c.frame;
}

// Four frames that are not for thread T come before the first one that is, so a single next_event
// call has to pass over them and still return the right event.
TEST(CodexEvents, OnlyThisThreadsFramesBecomeEvents) {
  dovek_async::Runtime rt(2);
  dovek_harness::agent_testing::FakeAgents agents;
  // The opening uses ids 1 and 2, and the reply to 2 makes T this thread. Then come a delta for
  // thread U, a delta without threadId, a note without params, and request 9 for thread U. The
  // exact line requires that request 9 is declined with an error before the script goes on to the
  // delta for T.
  agents.scenario(
      "codex",
      "read\nwrite {\"id\":1,\"result\":{}}\nread\nread\n"
      "write "
      "{\"id\":2,\"result\":{\"approvalPolicy\":\"on-request\",\"approvalsReviewer\":\"user\",\"sandbox\":{\"type\":"
      "\"readOnly\"},\"model\":\"m\",\"thread\":{\"id\":\"T\"}}}\n"
      "write "
      "{\"method\":\"item/agentMessage/"
      "delta\",\"params\":{\"threadId\":\"U\",\"turnId\":\"t\",\"itemId\":\"a\",\"delta\":\"no\"}}\n"
      "write {\"method\":\"item/agentMessage/delta\",\"params\":{\"turnId\":\"t\"}}\n"
      "write {\"method\":\"note\"}\n"
      "write "
      "{\"id\":9,\"method\":\"item/tool/"
      "requestUserInput\",\"params\":{\"threadId\":\"U\",\"turnId\":\"t\",\"questions\":[]}}\n"
      "exact {\"error\":{\"code\":-32601,\"message\":\"This interaction is not supported by Dovek\"},\"id\":9}\n"
      "write "
      "{\"method\":\"item/agentMessage/"
      "delta\",\"params\":{\"threadId\":\"T\",\"turnId\":\"t\",\"itemId\":\"a\",\"delta\":\"yes\"}}\n"
      "write "
      "{\"method\":\"turn/"
      "completed\",\"params\":{\"threadId\":\"T\",\"turn\":{\"id\":\"t\",\"status\":\"interrupted\"}}}\n"
      "write "
      "{\"method\":\"turn/completed\",\"params\":{\"threadId\":\"T\",\"turn\":{\"id\":\"t\",\"status\":\"paused\"}}}\n"
      "exit 0\n");
  auto opened = dovek_testing::block_on_value(
      rt.executor(),
      Codex::launch(rt.executor(), agents.env(), agents.work(), std::nullopt, std::nullopt, PermissionMode::Ask, "1"));
  ASSERT_TRUE(opened) << opened.error().text();
  // Blocks until one event or error is there, so the four calls below read the script's frames
  // strictly in order.
  auto next = [&] {
    auto e = dovek_testing::block_on_value(rt.executor(), (*opened)->next_event());
    return e ? show(*e) : "error " + e.error().text();
  };
  // The foreign delta carries "no" and this one "yes", so a leak through the thread filter would
  // show up in the text.
  EXPECT_EQ(next(), "text t a yes");
  // The 1 is how show prints the outcome for status "interrupted".
  EXPECT_EQ(next(), "finished t 1");
  // The status "paused" is not one of the three known ones, so the turn end is reported as an
  // invalid frame.
  EXPECT_EQ(next(), "error Native agent returned an invalid or oversized protocol frame");
  // The script has exited, so no frame is left. This call must return an error and not wait
  // forever.
  EXPECT_EQ(next(), "error Native agent protocol is unavailable");
  // The events alone do not prove that request 9 was answered as scripted; a mismatch on the exact
  // line is noted here.
  EXPECT_EQ(agents.noted("codex", "failures"), "");
  dovek_async::block_on(rt.executor(), (*opened)->rpc().shutdown());
}

}  // namespace

}  // namespace dovek_harness
