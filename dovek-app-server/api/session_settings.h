#pragma once

// The requests on the viewed session's settings and tools: a settings or permission change, an
// MCP reload and a tools read.

#include <expected>
#include <memory>

#include "async/fwd.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::api {
class AppServer;
}

namespace dovek_app_server::api::session_settings {

[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::ThreadSettings, dovek_protocol::v1::Error>>
update_settings(std::shared_ptr<AppServer> app, dovek_protocol::v1::ThreadSettingsUpdateRequest request);

[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::ThreadTools, dovek_protocol::v1::Error>> reload_mcp(
    std::shared_ptr<AppServer> app, dovek_protocol::v1::ThreadMcpReloadRequest request);

[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::ThreadTools, dovek_protocol::v1::Error>> read_tools(
    std::shared_ptr<AppServer> app, dovek_protocol::v1::ThreadToolsReadRequest request);

}  // namespace dovek_app_server::api::session_settings
