#pragma once

// Stops every background shell process of the connection's session at once; later commands run
// normally.

#include <expected>
#include <memory>

#include "async/fwd.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::api {
class AppServer;
}

namespace dovek_app_server::api::shells {

// The count of processes that had to be stopped.
[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::ShellStopped, dovek_protocol::v1::Error>>
stop_shell_processes(std::shared_ptr<AppServer> app, dovek_protocol::v1::ShellStopRequest request);

}  // namespace dovek_app_server::api::shells
