/*
 * Supplies the fixed texts for agent states and message errors, and checks a message between
 * agents, reporting the first rule it breaks.
 */
#include "dovek-tools/service/agents.h"

#include "text/utf8.h"

namespace dovek_tools::agents {

std::string_view to_string(AgentState s) {
  switch (s) {
    case AgentState::Starting:
      return "starting";
    case AgentState::Running:
      return "running";
    case AgentState::Completed:
      return "completed";
    case AgentState::Failed:
      return "failed";
    case AgentState::Interrupted:
      return "interrupted";
  }
  // Reached only by a value outside the enumerators.
  return "starting";
}

std::string message(AgentMessageValidationError e) {
  switch (e) {
    case AgentMessageValidationError::Blank:
      return "message must not be blank";
    case AgentMessageValidationError::TooLong:
      return "message exceeds the " + std::to_string(kMaxAgentMessageBytes) + " byte limit";
    case AgentMessageValidationError::ControlCharacters:
      return "message must not contain control characters other than tab or newline";
  }
  return {};
}

std::optional<AgentMessageValidationError> check_agent_message(std::string_view text) {
  if (dovek_text::trim_white_space(text).empty()) return AgentMessageValidationError::Blank;
  // Counts bytes of the untrimmed text, so exactly 32768 bytes pass and surrounding spaces count.
  if (text.size() > kMaxAgentMessageBytes) return AgentMessageValidationError::TooLong;
  for (size_t i = 0; i < text.size();) {
    auto d = dovek_text::decode(text, i);
    i += d.len;
    if (d.c == '\t' || d.c == '\n') continue;
    // Tests decoded characters, not bytes: "À" is C3 80 in UTF-8, and its second byte would
    // wrongly look like a control character. A carriage return is refused.
    if (d.c < 0x20 || (d.c >= 0x7F && d.c <= 0x9F)) return AgentMessageValidationError::ControlCharacters;
  }
  return std::nullopt;
}

}  // namespace dovek_tools::agents
