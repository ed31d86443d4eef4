#pragma once

// The parent mode of `app-server`: a desktop parent starts an app-server of its own with its
// endpoints, an isolated state root and an auth epoch. Every check runs before anything is served.

#include <expected>
#include <string>
#include <string_view>

#include "velmora-program/cli.h"
#include "velmora-program/error.h"

namespace dovek_env {
class Environment;
}

namespace velmora::cmd::app_server {

// The endpoint's normalised text when it is an HTTPS host root, or an HTTP host root on a
// loopback IP address (never a host name).
[[nodiscard]] std::expected<std::string, velmora_program::CliError> validate_parent_endpoint(std::string_view endpoint);

namespace parent {

// Runs the checks in their order, then serves the parent: on a Unix socket as a parent host, or
// over standard input and output as the one client, whose credentials it asks of the parent.
// `memory_allowed`: false under --no-memory.
[[nodiscard]] std::expected<void, velmora_program::CliError> run(const velmora_program::AppServerArgs& args,
                                                                 bool trust_workspace, bool memory_allowed,
                                                                 const dovek_env::Environment& env);

}  // namespace parent
}  // namespace velmora::cmd::app_server
