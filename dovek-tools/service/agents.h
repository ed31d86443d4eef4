#pragma once

// The local agent tools' shared types: the agent runtime the tools drive, the states and
// snapshots it reports, and why a message between agents is refused.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/fwd.h"
#include "execution-contracts/cancel.h"
#include "session-store/agent_message.h"

namespace dovek_tools::agents::tools {
struct SpawnAgentArgs;
struct AgentMessageArgs;
}  // namespace dovek_tools::agents::tools

namespace dovek_tools::agents {

using dovek_execution_contracts::cancel::CancelToken;
using dovek_session_store::agent_message::AgentId;
using dovek_session_store::agent_message::AgentMessage;

enum class AgentState : uint8_t { Starting, Running, Completed, Failed, Interrupted };
std::string_view to_string(AgentState s);

// What the runtime reports of one agent. `workdir` is relative to the root workspace where the
// agent works inside it ("." for the workspace itself); `sequence` counts the agent's changes.
struct AgentSnapshot {
  std::string agent_id;
  std::string task_name;
  AgentState state = AgentState::Starting;
  std::string workdir;
  std::string model;
  uint64_t elapsed_ms = 0;
  std::optional<std::string> result;
  uint64_t sequence = 0;
  friend bool operator==(const AgentSnapshot&, const AgentSnapshot&) = default;
};

// A wait's outcome: the targets' snapshots in target order and the messages it took for the
// waiting agent, oldest first.
struct AgentWaitResult {
  std::vector<AgentSnapshot> snapshots;
  std::vector<dovek_session_store::agent_message::AgentMessage> messages;
  friend bool operator==(const AgentWaitResult&, const AgentWaitResult&) = default;
};

struct AgentWaitRequest {
  std::vector<std::string> targets;
  std::chrono::milliseconds timeout{0};
};

template <class T>
using AgentResult = dovek_async::Async<std::expected<T, std::string>>;

// The session's agent runtime (subagents): the root's, or one scoped to a child agent, which can
// message, wait for and list agents but not spawn, follow up or interrupt them. Every failure is
// a text for the model.
class AgentRuntime {
 public:
  virtual ~AgentRuntime() = default;
  // Whether the runtime acts for a child agent rather than for /root.
  virtual bool is_scoped() const = 0;
  [[nodiscard]] virtual AgentResult<AgentSnapshot> spawn(tools::SpawnAgentArgs request, CancelToken cancel) const = 0;
  [[nodiscard]] virtual AgentResult<AgentMessage> send_message(tools::AgentMessageArgs request,
                                                               CancelToken cancel) const = 0;
  [[nodiscard]] virtual AgentResult<AgentSnapshot> followup_task(tools::AgentMessageArgs request,
                                                                 CancelToken cancel) const = 0;
  [[nodiscard]] virtual AgentResult<AgentWaitResult> wait(AgentWaitRequest request, CancelToken cancel) const = 0;
  [[nodiscard]] virtual AgentResult<AgentSnapshot> interrupt(std::string target, CancelToken cancel) const = 0;
  [[nodiscard]] virtual AgentResult<std::vector<AgentSnapshot>> list() const = 0;
};

inline constexpr size_t kMaxAgentMessageBytes = 32768;
inline constexpr size_t kMaxTaskNameBytes = 256;

enum class AgentMessageValidationError : uint8_t { Blank, TooLong, ControlCharacters };
std::string message(AgentMessageValidationError e);

// The checks of a message between agents: blank, then too long, then a control character other
// than tab or line feed (U+0000..U+001F, U+007F..U+009F).
std::optional<AgentMessageValidationError> check_agent_message(std::string_view text);

// The subagent tools' error: one text.
struct AgentToolError {
  std::string text;
  std::string message() const { return text; }
};

}  // namespace dovek_tools::agents
