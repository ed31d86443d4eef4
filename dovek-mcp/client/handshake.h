#pragma once

// The initialize exchange and the tool listing of a new connection, each under its own deadline.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "dovek-mcp/client/error.h"
#include "dovek-mcp/client/messages.h"

namespace dovek_mcp::client {

class Service;

// `remote`: only a remote server's refusal can be an authorization challenge.
[[nodiscard]] dovek_async::Async<std::expected<std::vector<Tool>, error::McpError>> handshake(
    const std::string& server, std::shared_ptr<Service> service, std::chrono::seconds secs, bool remote);

}  // namespace dovek_mcp::client
