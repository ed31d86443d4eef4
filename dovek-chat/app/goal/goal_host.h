#pragma once

// The interface's copy of a session goal as the daemon reports it.

#include <cstdint>
#include <optional>
#include <string>

namespace dovek_protocol::v1 {
struct Goal;
}

namespace dovek_chat::app::goal {

struct GoalView {
  std::optional<uint64_t> token_budget;
  std::string objective;
  // "active", "paused", "blocked", "usage_limited", "budget_limited" or "complete".
  std::string status;
  uint64_t tokens_used = 0;
  uint64_t turns = 0;
  uint64_t time_used_seconds = 0;

  // None for a status this program does not know.
  static std::optional<GoalView> from_wire(const dovek_protocol::v1::Goal& goal);
};

}  // namespace dovek_chat::app::goal
