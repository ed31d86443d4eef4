#include "dovek-core/session/tools/tool_loop.h"

#include "execution-contracts/dispatch.h"
#include "log/log.h"
#include "mirel-core/completion/message.h"

namespace dovek_core::session::tool_loop {

namespace {
constexpr std::string_view kTarget = "dovek_core::session::tool_loop";
}  // namespace

std::string progress_text(const std::string& text) {
  return text.size() <= kProgressTextLimit ? text : std::string("(tool progress truncated; see final result)");
}

void log_tool_started(const ToolCall& call) {
  dovek_log::emit(dovek_log::Level::Info, kTarget, "tool started",
                  {{"call_id", call.id}, {"tool", call.function.name}});
}

void log_tool_completion(const ToolCall& call, bool success, bool cancelled, std::chrono::nanoseconds elapsed) {
  // A negative duration counts as zero; cast to unsigned it would become a huge number.
  auto ns = elapsed.count() < 0 ? uint64_t{0} : static_cast<uint64_t>(elapsed.count());
  // Whole seconds and the remainder are converted apart and fractions of a millisecond dropped:
  // 1,500,000,000 ns gives 1000 + 500 = 1500.
  std::string ms = std::to_string((ns / 1'000'000'000) * 1000 + (ns % 1'000'000'000) / 1'000'000);
  dovek_log::emit(dovek_log::Level::Info, kTarget, "tool finished",
                  {{"call_id", call.id},
                   {"tool", call.function.name},
                   {"success", success ? "true" : "false"},
                   {"cancelled", cancelled ? "true" : "false"},
                   {"elapsed_ms", ms}});
}

PanicResult synthesize_panic_outcome(const ToolCall& call,
                                     const dovek_execution_contracts::dispatch::ToolDispatch& dispatch,
                                     std::string_view join_error) {
  auto surface = dispatch.tool_surface_call(call.function.name, call.function.arguments);
  auto effective = dispatch.effective_call(call.function.name, call.function.arguments);
  std::string text = "(tool panicked: " + std::string(join_error) + ")";
  // Taken before text is moved into the outcome on the next line.
  std::string progress = progress_text(text);
  PanicResult result{dovek_execution_contracts::outcome::ToolOutcome::error(std::move(text)), {}};
  result.events.reserve(3);
  result.events.push_back(ToolCallStarted{call.id, effective.name, effective.arguments, surface});
  result.events.push_back(ToolCallChunk{call.id, effective.name, std::move(progress)});
  // The end event takes the outcome's own content, so it holds the full text even when the chunk
  // was replaced by the note.
  result.events.push_back(ToolCallEnded{.call_id = call.id,
                                        .name = effective.name,
                                        .shell_command = std::nullopt,
                                        .content = result.outcome.content,
                                        .success = false});
  return result;
}

}  // namespace dovek_core::session::tool_loop
