#include "dovek-tui/agent_status.h"

namespace dovek_tui::agent_status {

std::optional<std::string> AgentStatus::update(const AgentEvent& event) {
  const uint32_t state = event.state >= 6 ? 0 : event.state;
  auto it = agents_.find(event.id);
  if (it != agents_.end() && it->second.sequence >= event.sequence) return std::nullopt;
  const bool changed = it == agents_.end() || it->second.state != state;
  agents_[event.id] = Entry{event.sequence, state};
  if (!changed) return std::nullopt;
  switch (state) {
    case 3:
      return "Agent " + event.name + " completed";
    case 4:
      return "Agent " + event.name + " failed";
    case 5:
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
