// The value members of a server's state and of the manager, compiled apart from the manager's
// logic: copying and destroying the state variants is a large share of the code they generate.

#include "dovek-mcp/manager.h"

namespace dovek_mcp::manager {

ServerState::ServerState(Running v) : value(std::move(v)) {}
ServerState::ServerState(Lazy v) : value(std::move(v)) {}
ServerState::ServerState(NeedsAuth v) : value(std::move(v)) {}
ServerState::ServerState(Failed v) : value(std::move(v)) {}
ServerState::ServerState(Disabled v) : value(std::move(v)) {}
ServerState::ServerState(const ServerState&) = default;
ServerState::ServerState(ServerState&&) noexcept = default;
ServerState& ServerState::operator=(const ServerState&) = default;
ServerState& ServerState::operator=(ServerState&&) noexcept = default;
ServerState::~ServerState() = default;

McpManager::McpManager() = default;
McpManager::McpManager(const McpManager&) = default;
McpManager::McpManager(McpManager&&) noexcept = default;
McpManager& McpManager::operator=(const McpManager&) = default;
McpManager& McpManager::operator=(McpManager&&) noexcept = default;
McpManager::~McpManager() = default;

}  // namespace dovek_mcp::manager
