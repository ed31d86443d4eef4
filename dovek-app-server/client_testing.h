#pragma once

// A client connection for the tests of the session fan-out: the transport channel of one
// connection, with what its writer would have put on the wire read back as frames.

#include <string>
#include <vector>

#include "async/awaitable.h"
#include "dovek-app-server/transport.h"
#include "dovek-protocol/v1/codec.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::server_testing {

class TestClient {
 public:
  explicit TestClient(dovek_async::Executor ex) : channel_(transport::channel(std::move(ex))) {}

  const transport::Outbound& outbound() const { return channel_.outbound; }
  // Frames queued so far, oldest first, taken off the queue.
  std::vector<dovek_protocol::v1::ServerFrame> take() {
    std::vector<dovek_protocol::v1::ServerFrame> out;
    while (auto encoded = channel_.receiver.try_next()) {
      auto frame = dovek_protocol::v1::decode_server_frame(std::string_view(*encoded).substr(4));
      if (frame) out.push_back(std::move(*frame));
    }
    return out;
  }
  // The same as the names of the notifications' kinds ("ThreadStarted", ...).
  std::vector<std::string> take_kinds() {
    std::vector<std::string> out;
    for (const auto& f : take()) out.push_back(kind_of(f));
    return out;
  }
  // Ends the connection's writer: later sends fail.
  void hang_up() { channel_.receiver.close(); }

  static std::string kind_of(const dovek_protocol::v1::ServerFrame& frame) {
    namespace v1 = dovek_protocol::v1;
    const auto* n = frame.notification();
    if (n == nullptr) return frame.response() != nullptr ? "Response" : "Other";
    switch (n->event.number()) {
      case v1::Notification::kThreadStarted:
        return "ThreadStarted";
      case v1::Notification::kTurnStarted:
        return "TurnStarted";
      case v1::Notification::kTurnEventNotification:
        return "TurnEvent";
      case v1::Notification::kTurnCompleted:
        return "TurnCompleted";
      case v1::Notification::kTurnFailed:
        return "TurnFailed";
      case v1::Notification::kApprovalRequested:
        return "ApprovalRequested";
      case v1::Notification::kApprovalResolved:
        return "ApprovalResolved";
      case v1::Notification::kUserInputRequested:
        return "UserInputRequested";
      case v1::Notification::kUserInputResolved:
        return "UserInputResolved";
      case v1::Notification::kThreadDetached:
        return "ThreadDetached";
      default:
        return "Notification " + std::to_string(n->event.number());
    }
  }

 private:
  transport::Channel channel_;
};

}  // namespace dovek_app_server::server_testing
