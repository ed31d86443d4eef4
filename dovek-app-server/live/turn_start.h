#pragma once

// A client's turn-start request on a live session: the input admitted, its id claimed, the
// requested model switched to.

#include <expected>

#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::live {

class LiveSession;

// The checks and the claim, in order; a refusal after the claim (the model) leaves the id used,
// so that the client sends the message again under a new id.
[[nodiscard]] std::expected<dovek_protocol::v1::TurnStartResponse, dovek_protocol::v1::Error> start_turn_request(
    const LiveSession& session, const dovek_protocol::v1::TurnStartRequest& request);

}  // namespace dovek_app_server::live
