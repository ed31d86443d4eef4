#pragma once

// The agent's questions, command approvals and tool permissions during a turn: asked of the
// attached clients through the session's prompters, answered in the agent's own form, or
// declined with the turn stopped when no client can serve them. One task per request.

#include <memory>
#include <optional>
#include <string>

#include "async/fwd.h"
#include "dovek-app-server/backend/external/session.h"
#include "execution-contracts/request_user_input.h"
#include "formats/json_value.h"
#include "harness/event.h"

namespace dovek_app_server::backend::external::interactions {

inline constexpr const char* kUnsupported =
    "External agent requested an interaction this Dovek client does not support";

using dovek_execution_contracts::request_user_input::RequestUserInputArgs;
using dovek_execution_contracts::request_user_input::RequestUserInputResponse;

// The agent's questions as the program's own: none when they are not an array, hold a secret
// question, or do not read as questions.
std::optional<RequestUserInputArgs> question_args(const dovek_formats::json::Value& questions);
// The answers for the agent, by question id.
Answers answers_of(const RequestUserInputResponse& response);

// Serves one request and then lets its permit go; a harness error on the way fails the turn.
[[nodiscard]] dovek_async::Async<void> interaction_task(std::shared_ptr<const ExternalSession> session,
                                                        std::string native_id, std::string turn_id,
                                                        dovek_harness::event::Event request, CancelToken cancel,
                                                        bool interactive, InteractionPermit permit);

}  // namespace dovek_app_server::backend::external::interactions
