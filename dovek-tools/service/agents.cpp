#include "dovek-tools/service/agents.h"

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

}  // namespace dovek_tools::agents
