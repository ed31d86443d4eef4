/*
 * Sends a table of events to one shared tracker, so each row is judged against the sequence and
 * state the earlier rows left for its agent, and checks that clear starts the tracking afresh.
 */
#include "dovek-tui/agent_status.h"

#include <gtest/gtest.h>

namespace dovek_tui::agent_status {
namespace {

TEST(AgentStatus, OneNoticePerChangeIntoAnEndState) {
  struct Step {
    std::string id;
    uint64_t seq;
    uint32_t state;
    std::optional<std::string> notice;
  };
  const Step steps[] = {
      {"a", 5, 1, std::nullopt},
      {"a", 7, 3, "Agent scout completed"},
      {"a", 7, 4, std::nullopt},  // same sequence: stale, whatever the state
      {"a", 6, 4, std::nullopt},  // older
      {"a", 8, 3, std::nullopt},  // same end state again
      {"a", 9, 5, "Agent scout interrupted"},
      {"b", 1, 9, std::nullopt},  // out of range counts as 0
      {"b", 2, 4, "Agent scout failed"},
  };
  AgentStatus status;
  for (const auto& s : steps)
    EXPECT_EQ(status.update({.id = s.id, .name = "scout", .sequence = s.seq, .state = s.state}), s.notice)
        << s.id << " " << s.seq;
}

TEST(AgentStatus, ClearForgetsAgentsAndCounter) {
  AgentStatus status;
  status.counter = 4;
  EXPECT_TRUE(status.update({.id = "a", .name = "x", .sequence = 3, .state = 3}));
  status.clear();
  EXPECT_EQ(status.counter, 0u);
  // Sequence 1 is below the 3 taken before the clear, so a kept entry would make this event stale
  // and give no notice.
  EXPECT_EQ(status.update({.id = "a", .name = "x", .sequence = 1, .state = 3}), "Agent x completed");
}

}  // namespace
}  // namespace dovek_tui::agent_status
