/*
 * Passes a turn-start request through the input check, the id claim and the optional model switch,
 * returning the first refusal unchanged.
 */
#include "dovek-app-server/live/turn_start.h"

#include "dovek-app-server/live/input.h"
#include "dovek-app-server/live/session.h"

namespace dovek_app_server::live {

namespace v1 = dovek_protocol::v1;

std::expected<v1::TurnStartResponse, v1::Error> start_turn_request(const LiveSession& session,
                                                                   const v1::TurnStartRequest& request) {
  auto input = checked_input(session.thread_id(), request.thread_id, request.input);
  if (!input) return std::unexpected(input.error());
  // Claimed only after the input passed its check, so a request refused there has not used up its
  // id and can be corrected and sent again.
  if (auto claimed = session.input_ids().claim(input->id); !claimed) return std::unexpected(claimed.error());
  if (request.model) {
    if (auto switched = session.switch_model(*request.model); !switched) return std::unexpected(switched.error());
  }
  // The engine turn is not hosted here yet.
  return std::unexpected(v1::Error{v1::ErrorCode::Internal, "This request cannot be served by this server yet"});
}

}  // namespace dovek_app_server::live
