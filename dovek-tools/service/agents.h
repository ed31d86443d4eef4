#pragma once

// The local agent tools' shared types: the agent runtime as the registry sees it, the states of
// a subagent, and why a message between agents is refused.

#include <cstdint>
#include <string>
#include <string_view>

namespace dovek_tools::agents {

// The session's agent runtime (subagents). The registry asks only whether it is scoped to one
// agent: a scoped runtime can message, wait for and list agents but not spawn, follow up or
// interrupt them.
class AgentRuntime {
 public:
  virtual ~AgentRuntime() = default;
  virtual bool is_scoped() const = 0;
};

enum class AgentState : uint8_t { Starting, Running, Completed, Failed, Interrupted };
std::string_view to_string(AgentState s);

inline constexpr size_t kMaxAgentMessageBytes = 32768;

enum class AgentMessageValidationError : uint8_t { Blank, TooLong, ControlCharacters };
std::string message(AgentMessageValidationError e);

// The subagent tools' error: one text.
struct AgentToolError {
  std::string text;
  std::string message() const { return text; }
};

}  // namespace dovek_tools::agents
