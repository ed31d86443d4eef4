#pragma once

// A client's turn start, steer and interrupt on an external session: the input checked, the
// thread's permission mode put into the agent, the attachments claimed and prepared, a fork still
// owed carried out, then the native turn started, the message steered into it or queued.

#include <expected>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "async/fwd.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::live {
class ImportClaims;
}

namespace dovek_app_server::backend::external {

class ExternalSession;
using Error = dovek_protocol::v1::Error;

inline constexpr const char* kTurnEnded = "That turn has ended";
inline constexpr const char* kQueueFull = "The next-turn queue is full";
inline constexpr const char* kCannotSteer = "The agent cannot accept another message yet";

// Whether `id` was used for input of this thread before.
bool input_id_used(const std::set<std::string, std::less<>>& used, std::string_view id);

// The imports an input's attachments name, in order.
std::vector<std::string> import_ids(const dovek_protocol::v1::TurnInput& input);

// The connection's import claims, for a session's loop to use while the caller waits for it:
// each claim and release runs on the calling loop.
std::unique_ptr<const live::ImportClaims> claims_on_this_loop(const live::ImportClaims& claims);

// Each runs on the session's loop, its claims on the caller's. Gives the turn id.
[[nodiscard]] dovek_async::Async<std::expected<std::string, Error>> start_turn(
    std::shared_ptr<const ExternalSession> session, const live::ImportClaims& claims,
    dovek_protocol::v1::TurnStartRequest request, bool interactive);
[[nodiscard]] dovek_async::Async<std::expected<void, Error>> steer(std::shared_ptr<const ExternalSession> session,
                                                                   const live::ImportClaims& claims,
                                                                   dovek_protocol::v1::TurnSteerRequest request,
                                                                   bool interactive);
// Whether a running turn or a preparation was interrupted; never fails.
[[nodiscard]] dovek_async::Async<bool> interrupt_turn(std::shared_ptr<const ExternalSession> session,
                                                      dovek_protocol::v1::TurnInterruptRequest request);

}  // namespace dovek_app_server::backend::external
