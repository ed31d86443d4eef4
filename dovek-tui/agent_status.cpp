#include "dovek-tui/agent_status.h"

#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_tui::agent_status {

std::optional<std::string> AgentStatus::update(const AgentEvent& event) {
  const uint32_t state = event.state >= 6 ? 0 : event.state;
  auto it = agents_.find(event.id);
  if (it != agents_.end() && it->second.sequence >= event.sequence) return std::nullopt;
  const bool changed = it == agents_.end() || it->second.state != state;
  agents_[event.id] = Entry{event.sequence, state};
  if (!changed) return std::nullopt;
  using dovek_protocol::v1::AgentState;
  switch (AgentState{static_cast<int32_t>(state)}) {
    case AgentState::Completed:
      return "Agent " + event.name + " completed";
    case AgentState::Failed:
      return "Agent " + event.name + " failed";
    case AgentState::Interrupted:
      return "Agent " + event.name + " interrupted";
    default:
      return std::nullopt;
  }
}

void AgentStatus::clear() {
  agents_.clear();
  counter = 0;
}

}  // namespace dovek_tui::agent_status
