#pragma once

// The dispatch of the workspace, project, changes, canvas and prompt-catalog methods to their
// handlers, each reply put into the response.

#include <expected>
#include <memory>

#include "async/fwd.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::api {
class AppServer;
}

namespace dovek_app_server::api::workspace_requests {

[[nodiscard]] dovek_async::Async<std::expected<void, dovek_protocol::v1::Error>> handle(
    std::shared_ptr<AppServer> app, dovek_protocol::v1::Request& request, dovek_protocol::v1::Response& out);

}  // namespace dovek_app_server::api::workspace_requests
