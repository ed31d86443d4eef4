#pragma once

// The last known state of each background agent, so that the transcript tells once when one
// reaches an end state, however often or late its events arrive.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace dovek_tui::agent_status {

// The agent's state as the wire numbers it, 0 to 5; completed, failed and interrupted end the agent.
struct AgentEvent {
  std::string id;
  std::string name;
  uint64_t sequence = 0;
  uint32_t state = 0;
};

class AgentStatus {
 public:
  // "Agent {name} {completed|failed|interrupted}" when the agent has just reached that end state;
  // none for a stale or repeated event.
  std::optional<std::string> update(const AgentEvent& event);
  void clear();

  uint64_t counter = 0;
  size_t size() const { return agents_.size(); }

 private:
  struct Entry {
    uint64_t sequence = 0;
    uint32_t state = 0;
  };
  std::map<std::string, Entry, std::less<>> agents_;
};

}  // namespace dovek_tui::agent_status
