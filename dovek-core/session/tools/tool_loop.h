#pragma once

// Around every tool call of a turn: its two log lines, and the result put in place of a tool
// whose task panicked.

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "execution-contracts/outcome.h"
#include "execution-contracts/tool_surface.h"
#include "formats/json_value.h"
#include "session-store/records/shell_command.h"

namespace dovek_execution_contracts::dispatch {
class ToolDispatch;
}  // namespace dovek_execution_contracts::dispatch
namespace mirel_core::completion::message {
struct ToolCall;
}  // namespace mirel_core::completion::message

namespace dovek_core::session::tool_loop {

using mirel_core::completion::message::ToolCall;

// The tool-call events of a turn, as front ends see them.
struct ToolCallStarted {
  std::string call_id;
  std::string name;
  dovek_formats::json::Value arguments;
  dovek_execution_contracts::dispatch::ToolSurface surface = dovek_execution_contracts::dispatch::kOrdinarySurface;
  friend bool operator==(const ToolCallStarted&, const ToolCallStarted&) = default;
};
struct ToolCallChunk {
  std::string call_id;
  std::string name;
  std::string text;
  friend bool operator==(const ToolCallChunk&, const ToolCallChunk&) = default;
};
struct ToolCallEnded {
  std::string call_id;
  std::string name;
  std::optional<dovek_session_store::shell_command::ShellCommand> shell_command;
  dovek_execution_contracts::outcome::SharedText content;
  bool success = false;
  uint8_t ui_hidden_suffix_lines = 0;
};
using ToolCallEvent = std::variant<ToolCallStarted, ToolCallChunk, ToolCallEnded>;

inline constexpr size_t kProgressTextLimit = 1024;

// A text shown as one progress chunk: whole up to 1,024 bytes, else a note that the model still
// gets the whole text in the outcome.
std::string progress_text(const std::string& text);

void log_tool_started(const ToolCall& call);
void log_tool_completion(const ToolCall& call, bool success, bool cancelled, std::chrono::nanoseconds elapsed);

struct PanicResult {
  dovek_execution_contracts::outcome::ToolOutcome outcome;
  std::vector<ToolCallEvent> events;  // start, progress, end
};

// `join_error` is the display text of the panicked task's failure.
PanicResult synthesize_panic_outcome(const ToolCall& call,
                                     const dovek_execution_contracts::dispatch::ToolDispatch& dispatch,
                                     std::string_view join_error);

}  // namespace dovek_core::session::tool_loop
