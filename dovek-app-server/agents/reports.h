#pragma once

// What a session's subagents report to its viewers: each agent's snapshot, that the set of
// agents changed, and the count of agent messages waiting for the session. A new viewer catches
// up from a listing only when no change came between the listing and the catch-up, and waiting
// messages keep the session loaded for up to an hour.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dovek-app-server/subscribers.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::agents {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds kReportsKeepSession{3600};

class Reports {
 public:
  // `thread_id` goes into every event; the events go to `subscribers`.
  Reports(std::string thread_id, subscribers::Subscribers subscribers);

  void publish_agent_snapshot(const dovek_protocol::v1::AgentSnapshot& snapshot);
  // The set of agents changed: a catch-up begun before this is stale.
  void publish_agent_update();
  // `pending` messages wait for the session now; `message` is the one that just arrived.
  void publish_agent_message(std::optional<dovek_protocol::v1::AgentMessage> message, uint64_t pending,
                             Instant now = std::chrono::steady_clock::now());

  // The generation a catch-up starts from.
  uint64_t mark() const;
  // Sends `client` the listed snapshots and the waiting count; false, sending nothing, when the
  // agents changed since `mark` (the caller lists again).
  bool catch_up(subscribers::ClientId client, uint64_t mark,
                const std::vector<dovek_protocol::v1::AgentSnapshot>& snapshots) const;
  // Whether waiting messages keep the session loaded.
  bool keeps_session(Instant now = std::chrono::steady_clock::now()) const;

 private:
  const std::string thread_id_;
  const subscribers::Subscribers subscribers_;
  mutable std::mutex mu_;  // held while an event is handed over, so viewers see changes in order
  uint64_t pending_ = 0;
  uint64_t generation_ = 0;
  std::optional<Instant> since_;
};

}  // namespace dovek_app_server::agents
