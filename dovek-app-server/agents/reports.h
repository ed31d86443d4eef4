#pragma once

// What a session's subagents report to its viewers: each agent's snapshot, that the set of
// agents changed, and the count of agent messages waiting for the session. A new viewer catches
// up from a listing only when no change came between the listing and the catch-up, and waiting
// messages keep the session loaded for up to an hour.
// The reports live on the session's loop: the agents' events are posted there in the order they
// come, so viewers see the changes in order, and a catch-up is a call there, between two events.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "async/loop.h"
#include "dovek-app-server/subscribers.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::agents {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds kReportsKeepSession{3600};

class Reports {
 public:
  // `thread_id` goes into every event; the events go to `subscribers`; `loop` is the session's
  // (none: everything runs in place, for a session made off every loop).
  Reports(std::string thread_id, subscribers::Subscribers subscribers,
          std::optional<dovek_async::Loop> loop = dovek_async::current_loop());

  void publish_agent_snapshot(const dovek_protocol::v1::AgentSnapshot& snapshot) const;
  // The set of agents changed: a catch-up begun before this is stale.
  void publish_agent_update() const;
  // `pending` messages wait for the session now; `message` is the one that just arrived.
  void publish_agent_message(std::optional<dovek_protocol::v1::AgentMessage> message, uint64_t pending,
                             Instant now = std::chrono::steady_clock::now()) const;

  // The generation a catch-up starts from.
  [[nodiscard]] dovek_async::Async<uint64_t> mark() const;
  // Sends `client` the listed snapshots and the waiting count; false, sending nothing, when the
  // agents changed since `mark` (the caller lists again).
  [[nodiscard]] dovek_async::Async<bool> catch_up(subscribers::ClientId client, uint64_t mark,
                                                  std::vector<dovek_protocol::v1::AgentSnapshot> snapshots) const;
  // Whether waiting messages keep the session loaded.
  [[nodiscard]] dovek_async::Async<bool> keeps_session(Instant now = std::chrono::steady_clock::now()) const;

 private:
  struct State {
    std::string thread_id;
    subscribers::Subscribers subscribers;
    uint64_t pending = 0;
    uint64_t generation = 0;
    std::optional<Instant> since;
  };
  // Runs `fn` on the state's loop, in place when there is none or the caller is on it already.
  template <class F>
  void post(F fn) const;
  template <class F>
  auto call(F fn) const;

  std::optional<dovek_async::Loop> loop_;
  std::shared_ptr<State> state_;
};

}  // namespace dovek_app_server::agents
