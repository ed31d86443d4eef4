#pragma once

// What a client's message needs before it becomes a turn: the slash-command admission with the
// skills and commands it names resolved for the session's workspace, and the files uploaded for
// it claimed from the connection.

#include <expected>
#include <memory>

#include "async/fwd.h"
#include "dovek-app-server/live/turn_task.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::api {
class AppServer;
}
namespace dovek_app_server::live {
class LiveSession;
}

namespace dovek_app_server::api::turn_preparation {

inline constexpr const char* kSkillsUnreadable = "Unable to read this machine's skills";

[[nodiscard]] dovek_async::Async<std::expected<live::PreparedInput, dovek_protocol::v1::Error>> prepare(
    const std::shared_ptr<AppServer>& app, const live::LiveSession& session,
    const dovek_protocol::v1::TurnStartRequest& request);

}  // namespace dovek_app_server::api::turn_preparation
