#pragma once

// The live session's end of a running turn: every engine event becomes a turn-event
// notification to the session's viewers, in the order the engine produced them.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dovek-app-server/backend/session_loop.h"
#include "dovek-app-server/subscribers.h"
#include "dovek-core/session/turns/turn_events.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::live {

// Tool output carried by one notification: every client counted as interactive, or not.
inline constexpr uint64_t kInteractiveOutputLimit = 786'432;
inline constexpr uint64_t kOutputLimit = 16'384;

// The wire form of `event`; a tool call's output longer than `output_limit` bytes is cut back to
// a whole character and marked truncated. Enumerations travel one up, 0 being the unset value.
dovek_protocol::v1::TurnEvent turn_event_within(const dovek_core::session::turn_events::TurnEvent& event,
                                                uint64_t output_limit);

// The login pages the computer-use browser captured during tool calls.
class LoginCaptures {
 public:
  virtual ~LoginCaptures() = default;
  // The login captured while call `call_id` ran; none when there is none, or one of another call.
  virtual std::optional<dovek_protocol::v1::BrowserLoginRequest> login_request(std::string_view call_id) const = 0;
};

class LiveTurnSink final : public dovek_core::session::turn_events::TurnSink {
 public:
  // `logins`: the turn's computer-use services, when its tools came with them; each tool call
  // that ends with a login captured for it asks the viewers to fill a saved login. `loop`: the
  // session's, where the events go to the subscribers.
  LiveTurnSink(std::string thread_id, std::string turn_id, subscribers::Subscribers subscribers, uint64_t output_limit,
               std::shared_ptr<const LoginCaptures> logins = nullptr,
               backend::SessionLoop loop = backend::SessionLoop(std::nullopt));

  void emit(dovek_core::session::turn_events::TurnEvent event) override;
  bool live_tool_events() const override { return true; }

 private:
  // Sends `wire`, or else the wire form of `event`.
  void send(dovek_core::session::turn_events::TurnEvent* event, std::optional<dovek_protocol::v1::TurnEvent> wire);

  const std::string thread_id_;
  const std::string turn_id_;
  subscribers::Subscribers subscribers_;
  const uint64_t output_limit_;
  const std::shared_ptr<const LoginCaptures> logins_;
  const backend::SessionLoop loop_;
  // The frame every event goes out in, its ids set once: a streamed delta replaces only its text,
  // so that a burst of deltas builds no frame of its own. Taken by one emit at a time.
  dovek_protocol::v1::ServerFrame frame_;
  std::optional<dovek_protocol::v1::TurnEvent>* frame_event_ = nullptr;  // the event `frame_` carries
  std::atomic<bool> frame_taken_{false};
};

}  // namespace dovek_app_server::live
