#include "dovek-core/session/tools/tool_loop.h"

#include <gtest/gtest.h>

#include "async/task.h"
#include "execution-contracts/dispatch.h"
#include "formats/json_value.h"
#include "log/log.h"
#include "mirel-core/completion/message.h"

namespace dovek_core::session::tool_loop {
namespace {

namespace dispatch = dovek_execution_contracts::dispatch;
namespace outcome = dovek_execution_contracts::outcome;
using dovek_formats::json::Value;

// A source that renames every call and puts it on the computer surface.
class RenamingDispatch : public dispatch::ToolDispatch {
 public:
  std::vector<dispatch::ToolDefinition> definitions() const override { return {}; }
  bool is_read_only(std::string_view) const override { return false; }
  bool is_read_only_call(std::string_view, const Value&) const override { return false; }
  bool allowed_in_mode_call(bool, std::string_view, const Value&) const override { return true; }
  bool requires_exclusive_call(std::string_view, const Value&) const override { return false; }
  // tool_surface_call is not overridden here, so the first test also relies on the base class
  // arriving at this surface.
  dispatch::ToolSurface tool_surface(std::string_view) const override { return dispatch::kComputerSurface; }
  dispatch::EffectiveCall effective_call(std::string_view name, const Value&) const override {
    // Both parts differ from the input, so an event built from the original call would fail the
    // comparison.
    return {"effective_" + std::string(name), Value("rewritten")};
  }
  dovek_async::Async<outcome::ApprovalDecision> approve(std::string_view, std::string_view, const Value&,
                                                        dovek_execution_contracts::cancel::CancelToken) const override {
    // Present only to make the class concrete: building a panic result asks for the surface and
    // the effective call, and runs nothing.
    co_return outcome::ApprovalDecision{};
  }
  dovek_async::Async<outcome::ToolOutcome> dispatch(std::string_view, std::string_view, Value,
                                                    dovek_execution_contracts::cancel::CancelToken,
                                                    dovek_execution_contracts::progress::ToolChunkTx) const override {
    co_return outcome::ToolOutcome::ok("");
  }
};

// Each call shares the id call_9 and real JSON arguments, which must not show up in the start
// event.
ToolCall call(std::string name) {
  ToolCall c;
  c.id = "call_9";
  c.function.name = std::move(name);
  c.function.arguments = *dovek_formats::json::parse(R"({"cmd":"ls"})");
  return c;
}

TEST(SynthesizePanicOutcome, ErrorOutcomeAndThreeEvents) {
  RenamingDispatch d;
  auto r = synthesize_panic_outcome(call("shell"), d, "task 7 panicked");
  EXPECT_TRUE(r.outcome.is_error);
  // The outcome wraps the join error in the fixed text, and the chunk below repeats it whole
  // because it is short.
  EXPECT_EQ(r.outcome.text(), "(tool panicked: task 7 panicked)");
  ASSERT_EQ(r.events.size(), 3u);
  const auto& start = std::get<ToolCallStarted>(r.events[0]);
  EXPECT_EQ(start.call_id, "call_9");
  EXPECT_EQ(start.name, "effective_shell");
  EXPECT_EQ(start.arguments, Value("rewritten"));
  EXPECT_EQ(start.surface, dispatch::kComputerSurface);
  EXPECT_EQ(std::get<ToolCallChunk>(r.events[1]).text, "(tool panicked: task 7 panicked)");
  const auto& end = std::get<ToolCallEnded>(r.events[2]);
  EXPECT_FALSE(end.success);
  EXPECT_FALSE(end.shell_command);
  // Ties the end event to the outcome, so front ends and the model are given the same content.
  EXPECT_EQ(end.content, r.outcome.content);
}

TEST(SynthesizePanicOutcome, LongProgressIsReplaced) {
  RenamingDispatch d;
  // "(tool panicked: " + error + ")" of exactly 1,024 and 1,025 bytes.
  auto at_limit = synthesize_panic_outcome(call("x"), d, std::string(1024 - 17, 'e'));
  // The fixed text takes 17 bytes, 16 before the error and 1 after. With 1007 letters the total is
  // 1024, which still passes whole.
  EXPECT_EQ(std::get<ToolCallChunk>(at_limit.events[1]).text.size(), 1024u);
  auto over = synthesize_panic_outcome(call("x"), d, std::string(1025 - 17, 'e'));
  // One letter more makes 1025 bytes, and the chunk becomes the note.
  EXPECT_EQ(std::get<ToolCallChunk>(over.events[1]).text, "(tool progress truncated; see final result)");
  // Only the chunk is cut; the outcome keeps its full length.
  EXPECT_EQ(over.outcome.text().size(), 1025u);
}

TEST(ToolLogLines, StartAndCompletion) {
  // Must exist before the log calls, or their lines would not be captured.
  dovek_log::Capture capture;
  log_tool_started(call("shell"));
  log_tool_completion(call("shell"), /*success=*/true, /*cancelled=*/false, std::chrono::milliseconds(1500));
  auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, dovek_log::Level::Info);
  EXPECT_EQ(events[0].target, "dovek_core::session::tool_loop");
  EXPECT_EQ(events[0].message, "tool started");
  EXPECT_EQ(events[0].fields,
            (std::vector<std::pair<std::string, std::string>>{{"call_id", "call_9"}, {"tool", "shell"}}));
  EXPECT_EQ(events[1].message, "tool finished");
  // Fields are compared as an ordered list of strings, so reordering them or changing the
  // millisecond rounding breaks this test.
  EXPECT_EQ(events[1].fields, (std::vector<std::pair<std::string, std::string>>{{"call_id", "call_9"},
                                                                                {"tool", "shell"},
                                                                                {"success", "true"},
                                                                                {"cancelled", "false"},
                                                                                {"elapsed_ms", "1500"}}));
}

}  // namespace
}  // namespace dovek_core::session::tool_loop
