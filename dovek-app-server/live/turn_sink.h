#pragma once

// The live session's end of a running turn: every engine event becomes a turn-event
// notification to the session's viewers, in the order the engine produced them.

#include <cstdint>
#include <optional>
#include <string>

#include "dovek-app-server/subscribers.h"
#include "dovek-core/session/turns/turn_events.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::live {

// Tool output carried by one notification: every client counted as interactive, or not.
inline constexpr uint64_t kInteractiveOutputLimit = 786'432;
inline constexpr uint64_t kOutputLimit = 16'384;

// The wire form of `event`; a tool call's output longer than `output_limit` bytes is cut back to
// a whole character and marked truncated. None for the events that have no wire form yet.
std::optional<dovek_protocol::v1::TurnEvent> turn_event_within(const dovek_core::session::turn_events::TurnEvent& event,
                                                               uint64_t output_limit);

class LiveTurnSink final : public dovek_core::session::turn_events::TurnSink {
 public:
  LiveTurnSink(std::string thread_id, std::string turn_id, subscribers::Subscribers subscribers, uint64_t output_limit)
      : thread_id_(std::move(thread_id)),
        turn_id_(std::move(turn_id)),
        subscribers_(std::move(subscribers)),
        output_limit_(output_limit) {}

  void emit(dovek_core::session::turn_events::TurnEvent event) override;
  bool live_tool_events() const override { return true; }

 private:
  const std::string thread_id_;
  const std::string turn_id_;
  subscribers::Subscribers subscribers_;
  const uint64_t output_limit_;
};

}  // namespace dovek_app_server::live
